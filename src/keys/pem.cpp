/*
 * Reads and writes PEM text, with its own base64 codec. encode writes the header lines and wraps
 * the body; decode searches for a BEGIN line, splits off the headers, finds the matching END and
 * passes what lies between to base64Decode. A candidate that fails any step is skipped and the
 * search goes on, so malformed blocks are not reported to the caller. Calling decode again with
 * the returned rest walks through several blocks.
 */
#include "keys/pem.hpp"

#include <cstdint>

namespace tavro::pem {
namespace {
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The next line without its end; advances `s` past it.
std::string_view nextLine(std::string_view& s) {
    // Without a newline, find gives npos: the line is then all of s, and s becomes empty, which
    // ends loops over it.
    auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}
}  // namespace

std::string base64Encode(std::string_view data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        // The uint8_t casts matter where char is signed: a byte such as 0xff would otherwise
        // spread ones over the higher bits.
        uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 | uint8_t(data[i + 2]);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    // One or two bytes are left. The single byte "A" (0x41) gives the values 16 and 16 and then
    // two pads, "QQ=="; two bytes give three characters and one pad.
    if (i < data.size()) {
        uint32_t v = uint32_t(uint8_t(data[i])) << 16;
        if (i + 1 < data.size()) v |= uint32_t(uint8_t(data[i + 1])) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += i + 1 < data.size() ? alphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    int pad = 0;
    size_t n = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        int v;
        if (c == '=') {
            ++pad;
            ++n;
            continue;
        }
        if (pad) return std::nullopt;  // data after padding
        if (c >= 'A' && c <= 'Z') {
            v = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            v = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            v = c - '0' + 52;
        } else if (c == '+') {
            v = 62;
        } else if (c == '/') {
            v = 63;
        } else {
            return std::nullopt;
        }
        ++n;
        acc = acc << 6 | uint32_t(v);
        bits += 6;
        // acc collects 6 bits per character and gives out a byte once 8 are there. For "QQ==" it
        // holds 16 * 64 + 16 = 1040 in 12 bits; 1040 >> 4 is 65, "A", and the 4 bits left are
        // dropped. Older bits shifted out at the top have already been used.
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xff);
        }
    }
    // Pads count towards n, so "QQ" without its pads is refused, as is "Q===" with three. Empty
    // text decodes to an empty string.
    if (n % 4 != 0 || pad > 2) return std::nullopt;
    return out;
}

std::string encode(const Block& b) {
    std::string out = "-----BEGIN " + b.type + "-----\n";
    for (auto& [k, v] : b.headers) out += k + ": " + v + "\n";
    if (!b.headers.empty()) out += "\n";
    std::string body = base64Encode(b.bytes);
    // The last line may be shorter, and empty bytes give no body line. A 96-byte key makes 128
    // characters, so two full lines.
    for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
    out += "-----END " + b.type + "-----\n";
    return out;
}

std::optional<Block> decode(std::string_view data, std::string_view* rest) {
    std::string_view s = data;
    for (;;) {
        auto at = s.find("-----BEGIN ");
        if (at == std::string_view::npos) break;
        if (at > 0 && s[at - 1] != '\n') {  // must start a line
            s = s.substr(at + 11);
            continue;
        }
        std::string_view after = s.substr(at);
        std::string_view line = nextLine(after);
        // Where the search resumes when this candidate fails: right behind its BEGIN marker, so
        // that a good block further on is still found.
        std::string_view retry = s.substr(at + 11);
        // "-----BEGIN " has 11 characters and the closing dashes 5, so a shorter line would make
        // size() - 16 below wrap around.
        if (line.size() < 16 || !line.ends_with("-----")) {
            s = retry;
            continue;
        }
        Block b;
        b.type = std::string(line.substr(11, line.size() - 16));
        // Headers: "Key: value" lines up to a blank line.
        std::string_view probe = after;
        std::vector<std::pair<std::string, std::string>> headers;
        bool sawHeader = false;
        while (!probe.empty()) {
            std::string_view save = probe;
            std::string_view l = nextLine(probe);
            auto colon = l.find(':');
            // Base64 has no colon, so the first line without one ends the headers. A blank line
            // after headers is consumed; any other line is given back as the start of the body.
            if (colon == std::string_view::npos) {
                if (sawHeader && trimSpace(l).empty()) after = probe;  // the blank line after headers
                else if (sawHeader) after = save;
                break;
            }
            headers.emplace_back(std::string(trimSpace(l.substr(0, colon))), std::string(trimSpace(l.substr(colon + 1))));
            sawHeader = true;
            after = probe;
        }
        // END must name the same type as BEGIN; the END of another type does not close the block.
        std::string endLine = "-----END " + b.type + "-----";
        auto end = after.find(endLine);
        if (end == std::string_view::npos) {
            s = retry;
            continue;
        }
        auto bytes = base64Decode(after.substr(0, end));
        if (!bytes) {
            s = retry;
            continue;
        }
        b.headers = std::move(headers);
        b.bytes = std::move(*bytes);
        std::string_view tail = after.substr(end + endLine.size());
        nextLine(tail);  // the rest of the END line
        if (rest) *rest = tail;
        return b;
    }
    // Gives back the whole input, not the point where the search stopped.
    if (rest) *rest = data;
    return std::nullopt;
}

}  // namespace tavro::pem

/*
 * Trims Unicode white space and writes bytes as hex digits or URL escapes. Trimming decodes UTF-8
 * at both ends and returns a view into its argument, whose bytes must outlive the result. The
 * escapers work byte by byte, so a multi-byte character becomes several escapes.
 */
#include "common/strings.hpp"

#include "common/utf8.hpp"

namespace tavro {

bool isUnicodeSpace(uint32_t r) {
    switch (r) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default: return r >= 0x2000 && r <= 0x200A;
    }
}

std::string_view trimSpace(std::string_view s) {
    while (!s.empty()) {
        auto [r, n] = utf8::decode(s);
        if (r == utf8::kError || !isUnicodeSpace(r)) break;
        s = s.substr(n);
    }
    while (!s.empty()) {
        // Steps back over continuation bytes to a lead byte, taking at most four bytes: for a
        // trailing U+3000 (E3 80 80) p stops at E3.
        size_t p = s.size() - 1;
        while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && s.size() - p < 4) --p;
        auto [r, n] = utf8::decode(s.substr(p));
        // The decoded character must reach exactly to the end; otherwise cutting at p would also
        // drop bytes that are not part of it.
        if (n != s.size() - p || r == utf8::kError || !isUnicodeSpace(r)) break;
        s = s.substr(0, p);
    }
    return s;
}

void appendHex(std::string& out, unsigned char c, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
}

std::string hexEncode(std::string_view bytes) {
    std::string out;
    out.reserve(2 * bytes.size());
    for (unsigned char c : bytes) appendHex(out, c);
    return out;
}

namespace {
bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}
}  // namespace

std::string queryEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            appendHex(out, c, true);
        }
    }
    return out;
}

std::string percentEscape(std::string_view s, std::string_view keep) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        // A zero byte is escaped even when keep contains it. With keep "/", the text "a/b c"
        // becomes "a/b%20c".
        if (unreserved(c) || (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            appendHex(out, c, true);
        }
    }
    return out;
}

}  // namespace tavro

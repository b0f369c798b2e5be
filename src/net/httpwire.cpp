/*
 * Reads and builds HTTP/1.1 messages in memory and splits absolute URLs into the parts needed to
 * dial and ask. The reader is a state machine: the caller appends received bytes to one buffer and
 * calls feed, which reads the head, lets parseHead choose how the body is framed, and moves body
 * bytes out until the message is done. Position in the message is kept between calls, so input may
 * be cut anywhere. When the peer closes, the caller must call eof, since a body without a length
 * ends only there. The writers and the URL parser keep no state.
 */
#include "net/httpwire.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/budget.hpp"
#include "common/format.hpp"

namespace tavro::net {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts matter: tolower on a negative char is undefined, and header bytes above 0x7f
        // are negative where char is signed.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Compares whole comma-separated items, so "close" is found in "foo, Close" but not in "closed".
// On the last item c is npos, substr then takes all that is left, and the loop ends.
bool containsToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        size_t c = list.find(',');
        std::string_view item = trim(list.substr(0, c));
        if (iequals(item, token)) return true;
        if (c == std::string_view::npos) break;
        list.remove_prefix(c + 1);
    }
    return false;
}

}  // namespace

std::string HttpHead::get(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return {};
}

// Unlike get, this tells a missing header from one with an empty value. parseHead relies on that
// to refuse an empty Content-Length instead of treating it as absent.
bool HttpHead::has(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

std::string HttpHead::statusText() const {
    std::string s = std::to_string(code);
    if (!reason.empty()) s += " " + reason;
    return s;
}

Error HttpReader::tooLarge() const {
    return Error(strprintf("%s larger than %s", response_ ? "answer" : "request body", byteSize(int64_t(maxBody_))));
}

// Takes the head without its closing blank line, so the last line has no CRLF and both searches
// for one must cope with npos. After filling head_ it settles keepAlive_ and sets state_ to the
// way the body will be read.
Status HttpReader::parseHead(std::string_view text) {
    size_t eol = text.find("\r\n");
    std::string_view first = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 2);
    if (response_) {
        // HTTP/1.1 200 OK
        size_t sp = first.find(' ');
        if (sp == std::string_view::npos || !first.starts_with("HTTP/")) return fail(strprintf("malformed HTTP response %q", first));
        head_.version = std::string(first.substr(0, sp));
        std::string_view rest = first.substr(sp + 1);
        std::string_view codeText = rest.substr(0, rest.find(' '));
        int code = 0;
        auto [p, ec] = std::from_chars(codeText.data(), codeText.data() + codeText.size(), code);
        // Parsing must use up the whole text: "20x" stops at the x and is refused, and so is
        // "2000" for its length.
        if (ec != std::errc() || p != codeText.data() + codeText.size() || codeText.size() != 3) {
            return fail(strprintf("malformed HTTP status code %q", codeText));
        }
        head_.code = code;
        // Skips the three characters of the code and one blank: "404 Not Found" gives "Not Found",
        // while "200" or "200 " gives an empty reason.
        head_.reason = rest.size() > 4 ? std::string(rest.substr(4)) : std::string();
    } else {
        size_t a = first.find(' ');
        // With no first space b becomes npos as well, so one check covers a line with either space
        // missing.
        size_t b = a == std::string_view::npos ? a : first.find(' ', a + 1);
        if (b == std::string_view::npos) return fail(strprintf("malformed HTTP request %q", first));
        head_.method = std::string(first.substr(0, a));
        head_.target = std::string(first.substr(a + 1, b - a - 1));
        head_.version = std::string(first.substr(b + 1));
        if (!head_.version.starts_with("HTTP/1.")) return fail(strprintf("malformed HTTP version %q", head_.version));
    }
    while (!text.empty()) {
        size_t e = text.find("\r\n");
        std::string_view line = text.substr(0, e);
        text.remove_prefix(e == std::string_view::npos ? text.size() : e + 2);
        if (line.empty()) continue;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return fail(strprintf("malformed MIME header line: %s", line));
        // Only the first colon separates, so "Host: a:80" keeps "a:80" as its value.
        head_.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    // HTTP/1.1 connections persist unless told otherwise; for any other version the peer has to
    // ask with "keep-alive".
    keepAlive_ = head_.version == "HTTP/1.1";
    std::string conn = head_.get("Connection");
    if (containsToken(conn, "close")) keepAlive_ = false;
    if (containsToken(conn, "keep-alive")) keepAlive_ = true;

    // These answers end with their head even if it announces a length. A 304 with "Content-Length:
    // 1234" would otherwise leave the reader waiting for bytes that never come. A 1xx is a whole
    // message too, and the state never returns to Head, so the answer after it needs a new reader.
    bool bodyless = noBody_ || (response_ && (head_.code / 100 == 1 || head_.code == 204 || head_.code == 304));
    std::string te = head_.get("Transfer-Encoding");
    if (bodyless) {
        state_ = State::Done;
    } else if (!te.empty()) {
        if (!containsToken(te, "chunked")) return fail(strprintf("unsupported transfer encoding: %q", te));
        state_ = State::ChunkSize;
    } else if (head_.has("Content-Length")) {
        std::string cl = head_.get("Content-Length");
        uint64_t n = 0;
        auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
        // Refuses trailing text such as "12abc" and, through ec, a number that does not fit 64
        // bits.
        if (ec != std::errc() || p != cl.data() + cl.size() || cl.empty()) return fail(strprintf("bad Content-Length %q", cl));
        remaining_ = n;
        // Set before the size check, so headDone() is already true when the body is refused and
        // the caller can still use the status and headers.
        state_ = n == 0 ? State::Done : State::Length;
        // (the head is read: the failure is the body's)
        if (n > maxBody_) return fail(tooLarge());
        // The body grows as it arrives: a claimed length alone reserves
        // little, whatever the peer announces.
        body_.reserve(std::min<uint64_t>(n, kReserveAhead));
    } else if (response_) {
        // No length was given, so only the close marks the end of the body, and the connection
        // cannot carry another message. A request in the same position simply has no body.
        state_ = State::UntilEOF;
        keepAlive_ = false;
    } else {
        state_ = State::Done;
    }
    return {};
}

// Runs as many states as the bytes allow and returns success both when the message is complete and
// when more input is needed; done() tells the two apart. Unused bytes stay in buf, so the caller
// appends to it and must not clear it between calls.
Status HttpReader::feed(std::string& buf) {
    size_t pos = 0;
    // Every return goes through here, so the bytes used up are erased once per call and none is
    // read twice.
    auto finish = [&](Status st) {
        buf.erase(0, pos);
        return st;
    };
    while (state_ != State::Done) {
        switch (state_) {
            case State::Head: {
                // Tolerate empty lines before a message.
                while (buf.size() - pos >= 2 && buf.compare(pos, 2, "\r\n") == 0 && buf.find("\r\n\r\n", pos) != pos) pos += 2;
                size_t end = buf.find("\r\n\r\n", pos);
                if (end == std::string::npos) {
                    // Limits how much an unfinished head may pile up in buf while its blank line
                    // is awaited.
                    if (buf.size() - pos > kMaxHead) return finish(fail("message head too large"));
                    return finish({});
                }
                auto st = parseHead(std::string_view(buf).substr(pos, end - pos));
                pos = end + 4;
                if (!st) return finish(st);
                break;
            }
            case State::Length: {
                // Takes no more than the message owns. With 10 bytes remaining and 4 in buf, it
                // takes 4 and waits for 6; if 8 then arrive, 2 stay for the next message.
                size_t n = std::min(remaining_, buf.size() - pos);
                body_.append(buf, pos, n);
                pos += n;
                remaining_ -= n;
                if (remaining_ > 0) return finish({});
                state_ = State::Done;
                break;
            }
            case State::ChunkSize: {
                size_t e = buf.find("\r\n", pos);
                if (e == std::string::npos) {
                    if (buf.size() - pos > 4096) return finish(fail("malformed chunked encoding"));
                    return finish({});
                }
                std::string_view line(buf.data() + pos, e - pos);
                // Drops chunk extensions: "1a;name=x" becomes "1a", which is 26 bytes. A "0x"
                // prefix is refused below, as from_chars stops at the x.
                line = line.substr(0, line.find(';'));
                line = trim(line);
                uint64_t n = 0;
                auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), n, 16);
                if (line.empty() || ec != std::errc() || p != line.data() + line.size()) return finish(fail("malformed chunked encoding"));
                // (a chunk size near 2^64 must not wrap the sum)
                if (n > maxBody_ - body_.size()) return finish(fail(tooLarge()));
                pos = e + 2;
                remaining_ = n;
                state_ = n == 0 ? State::Trailer : State::ChunkData;
                break;
            }
            case State::ChunkData: {
                size_t n = std::min(remaining_, buf.size() - pos);
                // The size line was checked against the room left, so body_ never outgrows
                // maxBody_ here. That check subtracts body_.size() from maxBody_ and would wrap if
                // this did not hold.
                body_.append(buf, pos, n);
                pos += n;
                remaining_ -= n;
                if (remaining_ > 0) return finish({});
                state_ = State::ChunkDataEnd;
                break;
            }
            case State::ChunkDataEnd: {
                // The CRLF after the data may itself be split between two calls, so nothing is
                // taken until both bytes are there.
                if (buf.size() - pos < 2) return finish({});
                if (buf.compare(pos, 2, "\r\n") != 0) return finish(fail("malformed chunked encoding"));
                pos += 2;
                state_ = State::ChunkSize;
                break;
            }
            case State::Trailer: {
                size_t e = buf.find("\r\n", pos);
                if (e == std::string::npos) return finish({});
                // A line end right at pos is the empty line that closes the message. Trailer
                // fields before it are skipped and do not reach head_.
                bool last = e == pos;
                pos = e + 2;
                if (last) state_ = State::Done;
                break;
            }
            // Stays in this state however much arrives; only eof() completes such a message.
            case State::UntilEOF: {
                if (body_.size() + buf.size() - pos > maxBody_) return finish(fail(tooLarge()));
                body_.append(buf, pos, buf.size() - pos);
                pos = buf.size();
                return finish({});
            }
            case State::Done:
                break;
        }
    }
    return finish({});
}

// Closing counts as success only for a body read until close or a message already done. A peer
// that closes before sending a single byte also gives the error.
Status HttpReader::eof() {
    if (state_ == State::UntilEOF) {
        state_ = State::Done;
        return {};
    }
    if (state_ == State::Done) return {};
    return fail("unexpected EOF");
}

// Host, User-Agent and Content-Length are written here, so headers must not repeat them. A null
// body differs from an empty one: a GET with null sends no Content-Length, with an empty string it
// sends 0.
std::string writeRequest(std::string_view method, std::string_view target, std::string_view host,
                         const std::vector<std::pair<std::string, std::string>>& headers, const std::string* body) {
    std::string out;
    out.reserve(256 + (body ? body->size() : 0));
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
    out.append("User-Agent: tavro\r\n");
    for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
    if (body) {
        out.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
        out.append("Content-Length: 0\r\n");
    }
    out.append("\r\n");
    if (body) out.append(*body);
    return out;
}

// Content-Length comes from body, so the caller leaves it out of headers.
std::string writeResponse(int code, std::string_view reason,
                          const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
    std::string out;
    out.reserve(128 + body.size());
    out.append("HTTP/1.1 ").append(std::to_string(code)).append(" ").append(reason).append("\r\n");
    for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
    out.append(body);
    return out;
}

std::string ParsedURL::hostPort() const {
    std::string p = port.empty() ? (scheme == "https" ? "443" : "80") : port;
    // A colon in the host can only mean IPv6, whose brackets parseURL removed. Host "::1" with
    // https and no port gives "[::1]:443".
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + p;
    return host + ":" + p;
}

Result<ParsedURL> parseURL(std::string_view url) {
    ParsedURL u;
    size_t sep = url.find("://");
    if (sep == std::string_view::npos) return fail(strprintf("parse %q: missing protocol scheme", url));
    u.scheme = std::string(url.substr(0, sep));
    for (auto& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (u.scheme != "http" && u.scheme != "https") return fail(strprintf("unsupported protocol scheme %q", u.scheme));
    std::string_view rest = url.substr(sep + 3);
    size_t slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    std::string_view target = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // Drops user information up to the last "@"; it is not kept in the result.
    if (authority.find('@') != std::string_view::npos) authority = authority.substr(authority.rfind('@') + 1);
    // Inside brackets colons belong to the address, so a port is looked for only after the "]".
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return fail(strprintf("parse %q: missing ']' in host", url));
        u.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail(strprintf("parse %q: invalid port %q after host", url, after));
            u.port = std::string(after.substr(1));
        }
    } else {
        size_t colon = authority.rfind(':');
        u.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) u.port = std::string(authority.substr(colon + 1));
    }
    for (char c : u.port) {
        if (c < '0' || c > '9') return fail(strprintf("parse %q: invalid port %q after host", url, ":" + u.port));
    }
    if (u.host.empty()) return fail("http: no Host in request URL");
    if (target.empty()) target = "/";
    if (target.front() == '?') u.target = "/" + std::string(target);
    else u.target = std::string(target);
    // The target is copied unchanged into the request line, where a blank or line break would end
    // it early. The cast keeps bytes above 0x7f from comparing as negative and being refused.
    for (char c : u.target) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return fail(strprintf("parse %q: invalid character in URL", url));
    }
    return u;
}

}  // namespace tavro::net

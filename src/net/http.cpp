/*
 * Holds the parts of HTTP handling that work on text already in memory: header lookup, request
 * targets, query, form and cookie values, error answers and dates. setRequestTarget splits a
 * target into a decoded path and a raw query; query and form decode that raw query anew on each
 * call. The two differ on bad input: query skips what it cannot decode, form fails as a whole.
 */
#include "net/http.hpp"

#include <cctype>
#include <ctime>

#include "common/format.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

namespace tavro::net {

// Returns the first match, ignoring case. The pointer leads into the header list, so don't keep it
// across set, add or del.
const std::string* Headers::find(std::string_view name) const {
    for (auto& [k, v] : h_)
        if (utf8::equalFold(k, name)) return &v;
    return nullptr;
}

std::string Headers::get(std::string_view name) const {
    auto p = find(name);
    return p ? *p : std::string();
}

std::vector<std::string> Headers::values(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& [k, v] : h_)
        if (utf8::equalFold(k, name)) out.push_back(v);
    return out;
}

void Headers::set(std::string_view name, std::string value) {
    // Drops every entry of that name, so one value remains, now at the end of the list.
    del(name);
    h_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) { h_.emplace_back(std::string(name), std::move(value)); }

void Headers::del(std::string_view name) {
    std::erase_if(h_, [&](auto& kv) { return utf8::equalFold(kv.first, name); });
}

namespace {

int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // An escape needs two characters after the percent sign: "%4" fails here, "%41"
            // passes.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // For "%2F" this is 2 * 16 + 15 = 47, a slash.
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

// A plus sign stays a plus in a path; only in a query does it mean a space.
std::optional<std::string> unescapePath(std::string_view s) { return unescape(s, false); }
std::optional<std::string> unescapeQuery(std::string_view s) { return unescape(s, true); }

// On false, target, rawPath and rawQuery are already overwritten while path keeps its old value,
// so the request should not be routed by path.
bool setRequestTarget(Request& req, std::string target) {
    req.target = std::move(target);
    // Split before decoding, so an escaped question mark (%3F) stays part of the path.
    size_t q = req.target.find('?');
    req.rawPath = req.target.substr(0, q);
    req.rawQuery = q != std::string::npos ? req.target.substr(q + 1) : std::string();
    if (req.rawPath.starts_with("http://") || req.rawPath.starts_with("https://")) {
        size_t slash = req.rawPath.find('/', req.rawPath.find("//") + 2);
        req.rawPath = slash == std::string::npos ? "/" : req.rawPath.substr(slash);
    }
    auto decoded = unescapePath(req.rawPath);
    if (!decoded || req.rawPath.empty() || req.rawPath.front() != '/') return false;
    req.path = std::move(*decoded);
    return true;
}

// Resolves dot segments and repeated slashes with a stack of segments: "/a/./b//../c/" pushes a
// and b, pops b at "..", pushes c and gives "/a/c/". The result starts with a slash, even for
// empty input.
std::string cleanPath(std::string_view p) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view seg = p.substr(i, j - i);
        if (seg.empty() || seg == ".") {
        } else if (seg == "..") {
            // A ".." at the root is dropped, so the path cannot climb above it.
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    std::string out = "/";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out.push_back('/');
        out.append(parts[k]);
    }
    // A trailing slash stays.
    bool trailing = !p.empty() && p.back() == '/';
    // The root already ends in a slash; without the check "/" would become "//".
    if (trailing && out != "/") out.push_back('/');
    return out;
}

// Finds the first pair with this key whose value decodes. Only "&" separates pairs here, so
// "a=1;b=2" gives "1;b=2" for a, where form would fail.
std::optional<std::string> Request::query(std::string_view key) const {
    size_t i = 0;
    while (i <= rawQuery.size() && !rawQuery.empty()) {
        size_t j = rawQuery.find_first_of("&", i);
        if (j == std::string::npos) j = rawQuery.size();
        std::string_view part = std::string_view(rawQuery).substr(i, j - i);
        if (!part.empty()) {
            size_t eq = part.find('=');
            auto k = unescapeQuery(part.substr(0, eq));
            if (k && *k == key) {
                // A key without "=" counts as present and empty, unlike a missing key, which gives
                // nullopt.
                if (eq == std::string_view::npos) return std::string();
                auto v = unescapeQuery(part.substr(eq + 1));
                if (v) return *v;
            }
        }
        i = j + 1;
    }
    return std::nullopt;
}

namespace {

// One "a=b&c=d" text into `out`, failing as a URL query parser does.
Status parseQueryInto(std::string_view q, std::vector<std::pair<std::string, std::string>>& out) {
    while (!q.empty()) {
        size_t amp = q.find('&');
        std::string_view part = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        // Tested on the raw text, so an escaped semicolon (%3B) is still accepted.
        if (part.find(';') != std::string_view::npos) return fail("invalid semicolon separator in query");
        if (part.empty()) continue;
        size_t eq = part.find('=');
        std::string_view rawKey = part.substr(0, eq);
        std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
        std::pair<std::string, std::string> kv;
        for (auto [raw, dst] : {std::pair{rawKey, &kv.first}, std::pair{rawValue, &kv.second}}) {
            auto v = unescapeQuery(raw);
            if (!v) {
                // The offending escape: "%" and at most two more characters.
                size_t pct = raw.find('%');
                // Steps over the valid escapes to reach the first bad one: in "%41%zz" it moves
                // from 0 to 3 and reports "%zz"; a cut-off "a%4" reports "%4".
                while (pct != std::string_view::npos && pct + 2 < raw.size() && hexVal(raw[pct + 1]) >= 0 && hexVal(raw[pct + 2]) >= 0)
                    pct = raw.find('%', pct + 3);
                std::string bad(raw.substr(pct == std::string_view::npos ? 0 : pct, 3));
                return fail(strprintf("invalid URL escape %q", bad));
            }
            *dst = std::move(*v);
        }
        out.push_back(std::move(kv));
    }
    return {};
}

}  // namespace

// Body pairs come before query pairs, so a caller that takes the first match, as the hold route
// does for deviceid, prefers the body. Duplicates are kept.
Result<std::vector<std::pair<std::string, std::string>>> Request::form() const {
    std::vector<std::pair<std::string, std::string>> out;
    if (method == "POST" || method == "PUT" || method == "PATCH") {
        std::string ct = headers.get("Content-Type");
        // Parameters such as "; charset=utf-8" are cut off before the media type is compared.
        std::string media = ct.substr(0, ct.find(';'));
        while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
        if (utf8::equalFold(media, "application/x-www-form-urlencoded")) {
            if (auto st = parseQueryInto(body, out); !st) return fail(st.error());
        }
    }
    if (auto st = parseQueryInto(rawQuery, out); !st) return fail(st.error());
    return out;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
    for (auto& line : headers.values("Cookie")) {
        std::string_view s = line;
        while (!s.empty()) {
            size_t semi = s.find(';');
            std::string_view part = s.substr(0, semi);
            s = semi == std::string_view::npos ? std::string_view() : s.substr(semi + 1);
            while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
            while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
            size_t eq = part.find('=');
            if (eq == std::string_view::npos) continue;
            // Cookie names are compared exactly, with case, unlike header names.
            if (part.substr(0, eq) != name) continue;
            std::string_view v = part.substr(eq + 1);
            // One pair of surrounding quotes is removed; the size check keeps a lone quote from
            // counting as both ends.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return std::string(v);
        }
    }
    return std::nullopt;
}

void writeError(Response& res, int status, std::string_view text) {
    res.status = status;
    // A length set for an earlier body would no longer fit the text written below.
    res.headers.del("Content-Length");
    res.headers.set("Content-Type", "text/plain; charset=utf-8");
    res.headers.set("X-Content-Type-Options", "nosniff");
    res.body.assign(text);
    res.body.push_back('\n');
}

namespace {
// Fixed English names, indexed from Sunday and January, keep the date independent of the locale.
const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

std::string httpDate(int64_t unixSeconds) {
    Civil c = toCivil(unixSeconds);
    // Rounds down for times before 1970 too: -1 gives (-1 - 86399) / 86400 = -1, where plain
    // division would give day 0.
    int64_t days = unixSeconds >= 0 ? unixSeconds / 86400 : (unixSeconds - 86399) / 86400;
    // Adding 7 keeps the index from going negative: day -1 gives (-1 + 7 + 4) % 7 = 3, Wednesday.
    int wd = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[wd], c.day, kMonths[c.month - 1],
                  static_cast<long long>(c.year), c.hour, c.minute, c.second);
    return buf;
}

std::optional<int64_t> parseHTTPDate(std::string_view s) {
    std::string str(s);
    std::tm tm{};
    // The three date forms HTTP knows: the current one, the older one with a two-digit year, and
    // that of C's asctime.
    const char* formats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"};
    for (const char* f : formats) {
        // A failed attempt may have filled in some fields, so each format starts afresh.
        tm = {};
        const char* end = strptime(str.c_str(), f, &tm);
        // The format must use up the whole text; anything trailing makes it no match.
        if (end && *end == '\0') {
            // tm counts years from 1900 and months from 0, while fromCivil is given the full year
            // and months from 1.
            return fromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        }
    }
    return std::nullopt;
}

}  // namespace tavro::net

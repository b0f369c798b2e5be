/*
 * Turns the text of literals into values: quoted strings and characters, integers, floats and
 * complex numbers, with a separate letter-or-digit test for code points. The parsers build on each
 * other: unquote calls unquoteChar until the body is used up, parseInt strips a sign and hands the
 * rest to parseUint, and parseComplex cuts its text in two for parseFloat. Failures travel up as
 * Result errors, either a shared syntax error or a range error, and no parse state survives a
 * call.
 */
#include "templating/strconv.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "common/utf8.hpp"

namespace tavro::tmpl {
namespace {

// Built on first use, so it does not depend on the initialization order of other globals.
const Error& errSyntax() {
    static const Error e("invalid syntax");
    return e;
}

// Returns -1 for a non-hex character, so callers must test the sign before using the value.
int unhex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Sets the ASCII case bit. Only letters can land in a..z this way, so comparing the result with a
// letter is exact; for other characters the result means nothing.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Checks underscore placement only, not the number itself. `saw` holds the class of the previous
// character: '^' start, '0' digit or base prefix, '_' underscore, '!' anything else. An underscore
// needs a digit or prefix before it and a digit after it, so 1_000 and 0x_1 pass while _1, 1__0,
// 1_.5 and 1_ fail.
bool underscoreOK(std::string_view s) {
    char saw = '^';
    size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s = s.substr(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
            saw = '0';
            continue;
        }
        if (s[i] == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

}  // namespace

// Decodes one character or escape and returns it with the unread rest, a view into the caller's
// buffer. Bit 31 marks a raw byte from \x or octal escapes, which must not be UTF-8 encoded; code
// points stop at 0x10FFFF, so the flag cannot collide with one.
Result<std::pair<uint32_t, std::string_view>> unquoteChar(std::string_view s, char quote) {
    if (s.empty()) return fail(errSyntax());
    unsigned char c = s[0];
    // A bare quote inside the body would have ended the literal, so it must be escaped.
    if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return fail(errSyntax());
    if (c >= 0x80) {
        auto [r, n] = utf8::decode(s);
        return std::pair<uint32_t, std::string_view>{r, s.substr(n)};
    }
    if (c != '\\') return std::pair<uint32_t, std::string_view>{c, s.substr(1)};
    if (s.size() <= 1) return fail(errSyntax());
    char e = s[1];
    s = s.substr(2);
    uint32_t value = 0;
    switch (e) {
        case 'a': value = '\a'; break;
        case 'b': value = '\b'; break;
        case 'f': value = '\f'; break;
        case 'n': value = '\n'; break;
        case 'r': value = '\r'; break;
        case 't': value = '\t'; break;
        case 'v': value = '\v'; break;
        case 'x': case 'u': case 'U': {
            size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            if (s.size() < n) return fail(errSyntax());
            // Eight hex digits fill 32 bits exactly, so the shift loses nothing even for \U.
            uint32_t v = 0;
            for (size_t j = 0; j < n; ++j) {
                int x = unhex(s[j]);
                if (x < 0) return fail(errSyntax());
                v = (v << 4) | static_cast<uint32_t>(x);
            }
            s = s.substr(n);
            if (e == 'x') {
                // A single byte; the caller appends it as such.
                return std::pair<uint32_t, std::string_view>{v | 0x80000000u, s};
            }
            // Surrogate halves and values past the Unicode maximum are not encodable characters.
            if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return fail(errSyntax());
            value = v;
            break;
        }
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
            uint32_t v = e - '0';
            if (s.size() < 2) return fail(errSyntax());
            for (int j = 0; j < 2; ++j) {
                int x = s[j] - '0';
                if (x < 0 || x > 7) return fail(errSyntax());
                v = (v << 3) | static_cast<uint32_t>(x);
            }
            s = s.substr(2);
            // Three octal digits reach 511 but must fit a byte: \377 gives 255, \400 is refused.
            if (v > 255) return fail(errSyntax());
            return std::pair<uint32_t, std::string_view>{v | 0x80000000u, s};
        }
        case '\\': value = '\\'; break;
        case '\'': case '"':
            if (e != quote) return fail(errSyntax());
            value = static_cast<unsigned char>(e);
            break;
        default: return fail(errSyntax());
    }
    return std::pair<uint32_t, std::string_view>{value, s};
}

Result<std::string> unquote(std::string_view in) {
    // Two characters are the minimum, so the opening and closing quote are never the same one.
    if (in.size() < 2) return fail(errSyntax());
    char q = in[0];
    if (q != in.back()) return fail(errSyntax());
    std::string_view s = in.substr(1, in.size() - 2);
    // Backquoted text is raw: escapes stay as written and newlines are allowed, but carriage
    // returns are dropped.
    if (q == '`') {
        if (s.find('`') != std::string_view::npos) return fail(errSyntax());
        std::string out;
        for (char c : s)
            if (c != '\r') out.push_back(c);
        return out;
    }
    if (q != '"' && q != '\'') return fail(errSyntax());
    if (s.find('\n') != std::string_view::npos) return fail(errSyntax());
    std::string out;
    while (!s.empty()) {
        auto r = unquoteChar(s, q);
        if (!r) return fail(r.error());
        auto [c, tail] = *r;
        s = tail;
        if (c & 0x80000000u) out.push_back(static_cast<char>(c & 0xFF));
        else utf8::append(out, c);
        // A single-quoted literal holds one character; anything left over fails below.
        if (q == '\'') break;
    }
    if (q == '\'' && !s.empty()) return fail(errSyntax());
    return out;
}

// Takes no sign. The prefix picks the base: 0b, 0o, 0x, or a bare leading 0 for octal, so 017 is
// 15 and 08 fails. A prefix with nothing after it, such as 0x, falls to the octal case and fails
// on the letter.
Result<uint64_t> parseUint(std::string_view s0) {
    std::string_view s = s0;
    if (s.empty()) return fail(errSyntax());
    int base = 10;
    bool prefixed = false;
    if (s[0] == '0') {
        if (s.size() >= 3 && lower(s[1]) == 'b') { base = 2; s = s.substr(2); prefixed = true; }
        else if (s.size() >= 3 && lower(s[1]) == 'o') { base = 8; s = s.substr(2); prefixed = true; }
        else if (s.size() >= 3 && lower(s[1]) == 'x') { base = 16; s = s.substr(2); prefixed = true; }
        else { base = 8; s = s.substr(1); prefixed = true; }
    }
    (void)prefixed;
    bool underscores = false;
    uint64_t n = 0;
    bool any = false;
    for (char c : s) {
        int d;
        if (c == '_') {
            underscores = true;
            continue;
        }
        if (c >= '0' && c <= '9') d = c - '0';
        else if (lower(c) >= 'a' && lower(c) <= 'z') d = lower(c) - 'a' + 10;
        else return fail(errSyntax());
        if (d >= base) return fail(errSyntax());
        // Tests before multiplying, since unsigned overflow would wrap silently. The division
        // rounds down, so n passes exactly when n * base + d fits.
        if (n > (UINT64_MAX - d) / base) return fail(Error("value out of range"));
        n = n * base + d;
        any = true;
    }
    // A lone 0 has its only digit consumed as the octal marker, so it is accepted here without any
    // digit seen.
    if (!any && !(base == 8 && s0 == "0")) {
        if (!(base == 8 && s.empty() && s0.size() == 1)) return fail(errSyntax());
    }
    // Needs the original text, because an underscore right after the prefix is legal.
    if (underscores && !underscoreOK(s0)) return fail(errSyntax());
    return n;
}

Result<int64_t> parseInt(std::string_view s) {
    if (s.empty()) return fail(errSyntax());
    bool neg = false;
    std::string_view t = s;
    if (t[0] == '+' || t[0] == '-') {
        neg = t[0] == '-';
        t = t.substr(1);
    }
    auto u = parseUint(t);
    if (!u) return fail(u.error());
    if (!neg && *u > static_cast<uint64_t>(INT64_MAX)) return fail(Error("value out of range"));
    // The negative range reaches one further, to 2^63. Negating in unsigned arithmetic avoids
    // signed overflow for that value.
    if (neg && *u > static_cast<uint64_t>(INT64_MAX) + 1) return fail(Error("value out of range"));
    return neg ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

// Checks the syntax by hand before strtod, which alone would also accept leading spaces, inf, nan
// and hex without an exponent. Underscores are checked on the original and removed from the copy
// that strtod reads.
Result<double> parseFloat(std::string_view s0) {
    std::string_view s = s0;
    if (s.empty()) return fail(errSyntax());
    size_t i = 0;
    if (s[0] == '+' || s[0] == '-') ++i;
    bool hex = s.size() >= i + 2 && s[i] == '0' && lower(s[i + 1]) == 'x';
    std::string clean;
    bool underscores = false;
    for (char c : s) {
        if (c == '_') underscores = true;
        else clean.push_back(c);
    }
    if (underscores && !underscoreOK(s0)) return fail(errSyntax());
    // Validate the syntax: digits [. digits] [e|p [sign] digits]
    size_t j = i + (hex ? 2 : 0);
    const std::string& c = clean;
    size_t k = (c[0] == '+' || c[0] == '-') ? 1 : 0;
    k += hex ? 2 : 0;
    (void)j;
    bool digits = false;
    auto isDig = [&](char ch) { return hex ? unhex(ch) >= 0 : (ch >= '0' && ch <= '9'); };
    while (k < c.size() && isDig(c[k])) { ++k; digits = true; }
    if (k < c.size() && c[k] == '.') {
        ++k;
        while (k < c.size() && isDig(c[k])) { ++k; digits = true; }
    }
    // At least one digit is needed on either side of the point: 1. and .5 pass, a lone point does
    // not.
    if (!digits) return fail(errSyntax());
    bool hasExp = false;
    if (k < c.size() && (hex ? lower(c[k]) == 'p' : lower(c[k]) == 'e')) {
        hasExp = true;
        ++k;
        if (k < c.size() && (c[k] == '+' || c[k] == '-')) ++k;
        bool ed = false;
        while (k < c.size() && c[k] >= '0' && c[k] <= '9') { ++k; ed = true; }
        if (!ed) return fail(errSyntax());
    }
    if (k != c.size()) return fail(errSyntax());
    // Hex floats must carry a binary exponent: 0x1p4 is 16, while 0x10 is refused.
    if (hex && !hasExp) return fail(errSyntax());
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(c.c_str(), &end);
    // strtod must consume everything that the check above accepted; its decimal point follows the
    // C locale.
    if (end != c.c_str() + c.size()) return fail(errSyntax());
    // Inf cannot come from the text, so here it means overflow. Underflow is not reported.
    if (std::isinf(v)) return fail(Error("value out of range"));
    return v;
}

Result<std::complex<double>> parseComplex(std::string_view s) {
    // real part, then a signed imaginary part ending in 'i'
    if (s.empty() || s.back() != 'i') return fail(errSyntax());
    size_t split = std::string_view::npos;
    // Starts at 1 to skip the real part's own sign, and ignores signs that belong to an exponent.
    // The last match wins: 1e+2-3i splits before -3, giving 100 and -3.
    for (size_t i = 1; i < s.size(); ++i) {
        if ((s[i] == '+' || s[i] == '-') && lower(s[i - 1]) != 'e' && lower(s[i - 1]) != 'p') split = i;
    }
    if (split == std::string_view::npos) return fail(errSyntax());
    auto re = parseFloat(s.substr(0, split));
    auto im = parseFloat(s.substr(split, s.size() - split - 1));
    if (!re) return fail(re.error());
    if (!im) return fail(im.error());
    return std::complex<double>(*re, *im);
}

// Approximates by exclusion: beyond ASCII, a code point that no range below rejects counts if it
// is printable. A new exception therefore has to go above the final return.
bool isLetterOrDigit(uint32_t r) {
    if (r < 0x80) return (r >= '0' && r <= '9') || ((r | 0x20) >= 'a' && (r | 0x20) <= 'z');
    if (r == utf8::kError) return false;
    if (isUnicodeSpace(r)) return false;
    // Of the code points from 0x80 to 0xBF, only the two ordinal indicators and the micro sign
    // count as letters.
    if (r < 0xC0) return r == 0xAA || r == 0xB5 || r == 0xBA;
    if (r == 0xD7 || r == 0xF7) return false;
    if (r >= 0x2000 && r <= 0x2BFF) return false;   // punctuation, symbols, arrows, shapes
    if (r >= 0x3000 && r <= 0x303F) return false;   // CJK punctuation
    if (r >= 0xE000 && r <= 0xF8FF) return false;   // private use
    if (r >= 0xFE00 && r <= 0xFE6F) return false;
    // Stops at 0xFF0F because the fullwidth digits begin at 0xFF10.
    if (r >= 0xFF00 && r <= 0xFF0F) return false;
    if (r >= 0x1F000) return false;                 // emoji and symbols
    return utf8::isPrint(r);
}

}  // namespace tavro::tmpl

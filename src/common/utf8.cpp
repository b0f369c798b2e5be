/*
 * Decodes, encodes, checks and compares UTF-8 text one code point at a time. The scanning
 * functions advance by the width that decode returns, which is at least 1 for non-empty input, so
 * they get past malformed bytes and always end. An error is told from a genuine U+FFFD by its
 * width alone, 1 against 3. Encoding replaces values that are not valid code points instead of
 * failing.
 */
#include "common/utf8.hpp"

namespace tavro::utf8 {

std::pair<uint32_t, size_t> decode(std::string_view s) {
    if (s.empty()) return {kError, 0};
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c0 = b(0);
    if (c0 < 0x80) return {c0, 1};
    // Checks the length too, so a sequence cut off by the end of the input is an error, not a read
    // past it.
    auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    // C0 and C1 are left out because they could only begin two-byte forms of ASCII characters.
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        if (!cont(1)) return {kError, 1};
        return {((c0 & 0x1Fu) << 6) | (b(1) & 0x3Fu), 2};
    }
    if (c0 >= 0xE0 && c0 <= 0xEF) {
        if (!cont(1) || !cont(2)) return {kError, 1};
        // A smaller second byte would encode a value below 0x800, which must use a shorter form.
        if (c0 == 0xE0 && b(1) < 0xA0) return {kError, 1};
        if (c0 == 0xED && b(1) > 0x9F) return {kError, 1};  // surrogates
        return {((c0 & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu), 3};
    }
    if (c0 >= 0xF0 && c0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return {kError, 1};
        // The second byte is bounded at both ends: below 0x90 after F0 the value would fit in
        // three bytes, and above 0x8F after F4 it would exceed 0x10FFFF.
        if (c0 == 0xF0 && b(1) < 0x90) return {kError, 1};
        if (c0 == 0xF4 && b(1) > 0x8F) return {kError, 1};
        return {((c0 & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu), 4};
    }
    return {kError, 1};
}

void append(std::string& out, uint32_t r) {
    // Surrogates and values beyond the Unicode range are written as U+FFFD, so the appended bytes
    // are always well formed.
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kError;
    if (r < 0x80) {
        out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (r >> 6)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (r >> 12)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (r >> 18)));
        out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
}

std::string encode(uint32_t r) {
    std::string s;
    append(s, r);
    return s;
}

size_t runeCount(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
        i += decode(s.substr(i)).second;
        ++n;
    }
    return n;
}

bool valid(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto [r, n] = decode(s.substr(i));
        // A U+FFFD really present in the text has width 3 and is valid.
        if (r == kError && n == 1) return false;
        i += n;
    }
    return true;
}

std::string truncateRunes(std::string_view s, int n) {
    size_t i = 0;
    // Cuts only between runes; an `n` of zero or less gives an empty string.
    for (int k = 0; k < n && i < s.size(); ++k) i += decode(s.substr(i)).second;
    return std::string(s.substr(0, i));
}

bool isPrint(uint32_t r) {
    if (r < 0x20 || (r >= 0x7F && r <= 0xA0)) return false;
    if (r == 0xAD) return false;                                   // soft hyphen
    if (r >= 0x600 && r <= 0x605) return false;
    if (r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E) return false;
    if (r >= 0x2000 && r <= 0x200F) return false;                  // spaces and format marks
    if (r >= 0x2028 && r <= 0x202F) return false;                  // line/paragraph separators, embeddings
    if (r >= 0x205F && r <= 0x206F) return false;
    if (r == 0x3000 || r == 0x1680) return false;
    if (r >= 0xD800 && r <= 0xDFFF) return false;                  // surrogates
    if (r >= 0xE000 && r <= 0xF8FF) return false;                  // private use
    if (r >= 0xFDD0 && r <= 0xFDEF) return false;
    if (r == 0xFEFF) return false;
    if (r >= 0xFFF9 && r <= 0xFFFB) return false;
    // Matches the last two code points of every plane, such as 0xFFFE and 0x1FFFF.
    if ((r & 0xFFFE) == 0xFFFE) return false;                      // non-characters
    if (r >= 0xE0000 && r <= 0xE007F) return false;
    if (r >= 0xF0000) return false;
    if (r > 0x10FFFF) return false;
    return true;
}

namespace {
uint32_t foldRune(uint32_t r) {
    if (r >= 'A' && r <= 'Z') return r + 32;
    if (r == 0x212A) return 'k';
    if (r == 0x017F) return 's';
    return r;
}
}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        unsigned char ca = a[i], cb = b[j];
        if (ca < 0x80 && cb < 0x80) {
            if (foldRune(ca) != foldRune(cb)) return false;
            ++i;
            ++j;
            continue;
        }
        // Reached when either side is not ASCII, since KELVIN SIGN must still match "k". Malformed
        // bytes decode to U+FFFD and so equal one another.
        auto [ra, na] = utf8::decode(a.substr(i));
        auto [rb, nb] = utf8::decode(b.substr(j));
        if (foldRune(ra) != foldRune(rb)) return false;
        i += na;
        j += nb;
    }
    // Both must be used up; the byte lengths may differ, as KELVIN SIGN takes three bytes and "k"
    // one.
    return i == a.size() && j == b.size();
}

}  // namespace tavro::utf8

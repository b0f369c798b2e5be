/*
 * Converts between nanosecond counts and Go's duration text. Both directions work on an unsigned
 * magnitude and handle the sign apart, because the most negative int64 has no positive
 * counterpart. The parser adds up number-and-unit pairs with range checks along the way; the
 * formatter builds its text from right to left, smallest unit first.
 */
#include "common/duration.hpp"

#include <cstdint>

#include "common/format.hpp"

namespace tavro {
namespace {

// 2^63, the magnitude of INT64_MIN and one more than the largest positive count.
constexpr uint64_t maxDuration = uint64_t(1) << 63;

struct Unit {
    std::string_view name;
    uint64_t ns;
};
constexpr Unit units[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ull * 1000000000},
    {"h", 3600ull * 1000000000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view orig) {
    auto invalid = [&] { return fail(strprintf("time: invalid duration %q", orig)); };
    std::string_view s = orig;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Tested after the sign is removed, so "-0" and "+0" also pass without a unit. A lone sign
    // leaves nothing and is invalid.
    if (s == "0") return std::chrono::nanoseconds(0);
    if (s.empty()) return invalid();
    uint64_t d = 0;
    while (!s.empty()) {
        if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
        // Integer part.
        uint64_t v = 0;
        size_t i = 0;
        for (; i < s.size() && isDigit(s[i]); ++i) {
            // Checked before multiplying, so that v * 10 plus a digit still fits in 64 bits and
            // the exact test below can be relied on.
            if (v > (maxDuration - 1) / 10) return invalid();
            v = v * 10 + uint64_t(s[i] - '0');
            if (v > maxDuration) return invalid();
        }
        bool pre = i > 0;
        s.remove_prefix(i);
        // Fraction: digits beyond what fits are dropped.
        uint64_t f = 0;
        double scale = 1;
        bool post = false;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            size_t k = 0;
            bool overflow = false;
            for (; k < s.size() && isDigit(s[k]); ++k) {
                // Digits past the limit are still consumed, but neither f nor scale changes, so f
                // / scale stays the right fraction.
                if (overflow) continue;
                if (f > (maxDuration - 1) / 10) {
                    overflow = true;
                    continue;
                }
                uint64_t y = f * 10 + uint64_t(s[k] - '0');
                if (y > maxDuration) {
                    overflow = true;
                    continue;
                }
                f = y;
                scale *= 10;
            }
            post = k > 0;
            s.remove_prefix(k);
        }
        // "1.s" and ".5s" are accepted, but a point with no digit on either side is not.
        if (!pre && !post) return invalid();
        size_t u = 0;
        while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
        if (u == 0) return fail(strprintf("time: missing unit in duration %q", orig));
        std::string_view name = s.substr(0, u);
        s.remove_prefix(u);
        uint64_t unit = 0;
        for (auto& un : units) {
            if (un.name == name) unit = un.ns;
        }
        if (unit == 0) return fail(strprintf("time: unknown unit %q in duration %q", name, orig));
        // Division tests the product before it is formed, so the multiplication can't wrap.
        if (v > maxDuration / unit) return invalid();
        v *= unit;
        if (f > 0) {
            // For "1.5h", f is 5 and scale is 10, so this adds half of 3600000000000 to the whole
            // hour.
            v += uint64_t(double(f) * (double(unit) / scale));
            if (v > maxDuration) return invalid();
        }
        d += v;
        if (d > maxDuration) return invalid();
    }
    // Negating int64_t(d) would overflow for 2^63, so that magnitude maps straight to INT64_MIN. A
    // positive result must stay one below it.
    if (neg) return std::chrono::nanoseconds(d == maxDuration ? INT64_MIN : -int64_t(d));
    if (d > maxDuration - 1) return invalid();
    return std::chrono::nanoseconds(int64_t(d));
}

namespace {
// Writes v / 10^prec with the fraction's trailing zeros (and a bare point)
// dropped; returns the integer part.
uint64_t fracText(std::string& out, uint64_t v, int prec) {
    std::string frac;
    bool print = false;
    // Digits come off lowest first, and printing starts at the first nonzero one. With v = 1500
    // and prec = 3 the two zeros are skipped, ".5" is put before the unit and 1 is returned.
    for (int i = 0; i < prec; ++i) {
        uint64_t digit = v % 10;
        print = print || digit != 0;
        if (print) frac.insert(frac.begin(), char('0' + digit));
        v /= 10;
    }
    if (print) out = "." + frac + out;
    return v;
}
}  // namespace

std::string formatDuration(std::chrono::nanoseconds dur) {
    int64_t d = dur.count();
    if (d == 0) return "0s";
    bool neg = d < 0;
    // Unsigned negation gives the right magnitude for INT64_MIN too.
    uint64_t u = neg ? uint64_t(0) - uint64_t(d) : uint64_t(d);
    std::string out;
    if (u < 1000000000) {
        int prec = 0;
        if (u < 1000) {
            out = "ns";
        } else if (u < 1000000) {
            prec = 3;
            out = "\xC2\xB5s";
        } else {
            prec = 6;
            out = "ms";
        }
        u = fracText(out, u, prec);
        out = std::to_string(u) + out;
    } else {
        // 5400 seconds leave "0s", then 90 minutes give "30m0s" and one hour "1h30m0s". Lower
        // units stay even when they are zero.
        out = "s";
        u = fracText(out, u, 9);
        out = std::to_string(u % 60) + out;
        u /= 60;
        if (u > 0) {
            out = std::to_string(u % 60) + "m" + out;
            u /= 60;
            if (u > 0) out = std::to_string(u) + "h" + out;
        }
    }
    return neg ? "-" + out : out;
}

}  // namespace tavro

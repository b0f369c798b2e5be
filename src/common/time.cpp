/*
 * Converts between Unix seconds, calendar fields and RFC 3339 text, and issues time stamps. Both
 * calendar directions count days in 400-year eras of years that begin in March. Formatting adds
 * the zone offset before splitting an instant into fields, and parsing subtracts it after joining
 * them, so `sec` stays in UTC throughout. Divisions that may meet instants before 1970 round down,
 * which keeps the remainder, and so `nsec`, from going negative. truncNow shares its last stamp
 * across the process under a mutex, while observedNow depends only on the stamp passed in.
 */
#include "common/time.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/format.hpp"

namespace tavro {

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
static int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last,
    // where it shifts no other month.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, from 0: 1 March gives 2 / 5 + 1 - 1 = 0, and 1 January, month
    // 10, gives 1532 / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

Civil toCivil(int64_t t) {
    // Rounds down, not towards zero: t = -1 gives day -1 and second 86399, which is 23:59:59 on
    // 1969-12-31.
    int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
    int64_t secs = t - days * 86400;
    int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return Civil{y + (m <= 2), static_cast<int>(m), static_cast<int>(d), static_cast<int>(secs / 3600),
                 static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60)};
}

int64_t fromCivil(int64_t year, int month, int day, int hour, int minute, int second) {
    return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

Time Time::fromUnixMillis(int64_t ms) {
    // Rounds down as well: -1 ms becomes second -1 with 999000000 ns.
    int64_t s = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    return Time{s, static_cast<int32_t>((ms - s * 1000) * 1000000), 0};
}

Time Time::addMillis(int64_t ms) const {
    int64_t ns = unixNanos() % 1000000000LL;
    (void)ns;
    // The remainder keeps the sign of `ms`, so the sum may leave [0, 1e9) and the loops carry it
    // into the seconds. From nsec 0, adding -1 ms gives -1000000, which becomes 999000000 and one
    // second less.
    int64_t total = static_cast<int64_t>(nsec) + (ms % 1000) * 1000000;
    int64_t s = sec + ms / 1000;
    while (total < 0) { total += 1000000000; --s; }
    while (total >= 1000000000) { total -= 1000000000; ++s; }
    return Time{s, static_cast<int32_t>(total), offset};
}

namespace {

void put2(char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void appendRFC3339(std::string& out, const Time& t) {
    Civil c = toCivil(t.sec + t.offset);
    char buf[48];
    char* p = buf;
    if (c.year >= 0 && c.year <= 9999) {
        put2(p, static_cast<int>(c.year / 100));
        put2(p + 2, static_cast<int>(c.year % 100));
        p += 4;
    } else {
        p += std::snprintf(p, 24, "%04lld", static_cast<long long>(c.year));
    }
    *p++ = '-';
    put2(p, c.month);
    p[2] = '-';
    put2(p + 3, c.day);
    p[5] = 'T';
    put2(p + 6, c.hour);
    p[8] = ':';
    put2(p + 9, c.minute);
    p[11] = ':';
    put2(p + 12, c.second);
    p += 14;
    if (t.nsec != 0) {
        // Fraction without trailing zeros.
        *p++ = '.';
        int v = t.nsec;
        char digits[9];
        for (int k = 8; k >= 0; --k) {
            digits[k] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        // `nsec` is not zero here, so the scan is sure to meet a digit to stop at; 120000000
        // prints as ".12".
        int n = 9;
        while (digits[n - 1] == '0') --n;
        for (int k = 0; k < n; ++k) *p++ = digits[k];
    }
    if (t.offset == 0) {
        *p++ = 'Z';
    } else {
        // The sign is taken off first so that both divisions work on a positive number: -19800
        // prints as "-05:30".
        int off = t.offset;
        *p++ = off < 0 ? '-' : '+';
        off = off < 0 ? -off : off;
        put2(p, off / 3600 % 100);
        p[2] = ':';
        put2(p + 3, off / 60 % 60);
        p += 5;
    }
    out.append(buf, p);
}

std::string formatRFC3339(const Time& t) {
    std::string out;
    appendRFC3339(out, t);
    return out;
}

Result<Time> parseRFC3339(std::string_view s) {
    auto bad = [&]() {
        std::string shown = s.size() <= 64 ? "\"" + std::string(s) + "\"" : quoteShort(s);
        return fail(Error("parsing time " + shown + " as \"2006-01-02T15:04:05Z07:00\": cannot parse"));
    };
    auto num = [&](size_t pos, size_t len, int& out) -> bool {
        if (pos + len > s.size()) return false;
        out = 0;
        for (size_t k = pos; k < pos + len; ++k) {
            if (s[k] < '0' || s[k] > '9') return false;
            out = out * 10 + (s[k] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, se;
    // The order matters: the length check precedes every direct index. Twenty is the 19 characters
    // up to the seconds plus at least one for the zone.
    if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
        (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
        !num(17, 2, se))
        return bad();
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad();
    size_t i = 19;
    int32_t nsec = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        int digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Digits after the ninth are consumed but dropped, which truncates the fraction and
            // keeps `nsec` from overflowing.
            if (digits < 9) {
                nsec = nsec * 10 + (s[i] - '0');
            }
            ++digits;
            ++i;
        }
        if (digits == 0) return bad();
        // Scales a short fraction to nanoseconds: ".5" is read as 5 and multiplied by ten eight
        // times.
        for (int k = digits; k < 9; ++k) nsec *= 10;
    }
    int32_t offset = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int oh, om;
        if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) return bad();
        offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return bad();
    }
    if (i != s.size()) return bad();
    int64_t local = fromCivil(y, mo, d, h, mi, se);
    // 15:04:05+07:00 is stored as 08:04:05 UTC, with the offset kept for printing.
    return Time{local - offset, nsec, offset};
}

Time timeNow() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    int64_t s = ns / 1000000000LL;
    return Time{s, static_cast<int32_t>(ns - s * 1000000000LL), 0};
}

Time truncNow() {
    static std::mutex mu;
    static int64_t last = 0;
    std::lock_guard lock(mu);
    int64_t ms = timeNow().unixMillis();
    // When the clock stands still or steps back, stamps go on from the last one: three calls
    // within millisecond 1000 give 1000, 1001 and 1002. The lock makes reading and updating `last`
    // one step.
    if (ms <= last) ms = last + 1;
    last = ms;
    return Time::fromUnixMillis(ms);
}

Time observedNow(const Time& previous) {
    int64_t ms = timeNow().unixMillis();
    // A zero `previous` means there is no earlier stamp to exceed.
    if (!previous.isZero() && ms <= previous.unixMillis()) ms = previous.unixMillis() + 1;
    return Time::fromUnixMillis(ms);
}

int32_t localOffset(int64_t unixSeconds) {
    time_t tt = static_cast<time_t>(unixSeconds);
    // localtime_r fills this local struct, so concurrent calls share no result buffer.
    struct tm tmv;
    localtime_r(&tt, &tmv);
    return static_cast<int32_t>(tmv.tm_gmtoff);
}

}  // namespace tavro

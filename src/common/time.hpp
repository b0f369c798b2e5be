// Instants with nanosecond precision and a zone offset, RFC 3339 text and the
// process-wide strictly increasing millisecond clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tavro {

struct Time {
    // Seconds since 1970-01-01T00:00:00Z. The zero instant is 0001-01-01T00:00:00Z.
    static constexpr int64_t kZeroUnix = -62135596800LL;
    int64_t sec = kZeroUnix;
    int32_t nsec = 0;
    int32_t offset = 0;  // seconds east of UTC, used only when printing

    bool isZero() const { return sec == kZeroUnix && nsec == 0; }
    static Time fromUnix(int64_t s, int32_t ns = 0) { return Time{s, ns, 0}; }
    static Time fromUnixMillis(int64_t ms);
    int64_t unixMillis() const { return sec * 1000 + nsec / 1000000; }
    int64_t unixNanos() const { return sec * 1000000000LL + nsec; }
    Time addMillis(int64_t ms) const;
    Time addSeconds(int64_t s) const { return Time{sec + s, nsec, offset}; }

    friend bool operator==(const Time& a, const Time& b) { return a.sec == b.sec && a.nsec == b.nsec; }
    friend auto operator<=>(const Time& a, const Time& b) {
        if (auto c = a.sec <=> b.sec; c != 0) return c;
        return a.nsec <=> b.nsec;
    }
};

// RFC 3339 with up to nine fractional digits (trailing zeros dropped), "Z" or an offset.
std::string formatRFC3339(const Time& t);
// Appends the same text to `out`.
void appendRFC3339(std::string& out, const Time& t);
Result<Time> parseRFC3339(std::string_view s);

// The current time in UTC.
Time timeNow();
// UTC, whole milliseconds, strictly increasing across the process.
Time truncNow();
// UTC, whole milliseconds, later than `previous` (by 1 ms when the clock is
// not): the stamp of a record that follows only its own earlier writes.
// The records of what devices report (status, version, folder summaries and
// errors) are written thousands of times a second in a large fleet, and
// process-wide unique stamps for them would run ahead of the clock (by 24
// minutes over a 21-minute soak); no comparison reads them against the
// stamps of other records.
Time observedNow(const Time& previous);

// Civil date helpers (proleptic Gregorian).
struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
};
Civil toCivil(int64_t unixSeconds);
int64_t fromCivil(int64_t year, int month, int day, int hour, int minute, int second);
// The local zone's offset at the given instant, in seconds east of UTC.
int32_t localOffset(int64_t unixSeconds);

}  // namespace tavro

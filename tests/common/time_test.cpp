/*
 * Checks that RFC 3339 text survives parsing and formatting with its zone offset, and that the two
 * current-time functions return whole milliseconds that move past an earlier stamp, either passed
 * in or from the previous call.
 */
#include <gtest/gtest.h>

#include "common/time.hpp"

using namespace tavro;

TEST(Time, RFC3339FormattingAndParsing) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        {"2020-11-21T21:09:57.120000000Z", "2020-11-21T21:09:57.12Z"},
        {"2020-11-21T22:09:57.123456789+01:00", "2020-11-21T22:09:57.123456789+01:00"},
        {"1969-12-31T23:59:59.5-05:30", "1969-12-31T23:59:59.5-05:30"},
    };
    for (auto& c : cases) {
        auto t = parseRFC3339(c.in);
        ASSERT_TRUE(t.has_value()) << c.in;
        // Formatting drops trailing zeros of the fraction, so .120000000 comes back as .12.
        EXPECT_EQ(formatRFC3339(*t), c.out);
    }
    EXPECT_TRUE(parseRFC3339("0001-01-01T00:00:00Z")->isZero());
    EXPECT_EQ(Time{}.isZero(), true);
    EXPECT_EQ(formatRFC3339(Time{}), "0001-01-01T00:00:00Z");
    // Same instant in two zones.
    EXPECT_EQ(*parseRFC3339("2020-11-21T22:09:57+01:00"), *parseRFC3339("2020-11-21T21:09:57Z"));
    // In order: no time part, month 13, no zone, a point without digits, no date.
    for (auto bad : {"2020-11-21", "2020-13-01T00:00:00Z", "2020-11-21T21:09:57", "2020-11-21T21:09:57.Z", "x"})
        EXPECT_FALSE(parseRFC3339(bad).has_value()) << bad;
}

TEST(Time, ObservedNowFollowsTheClockAndItsPrevious) {
    Time t = observedNow({});
    EXPECT_EQ(t.nsec % 1000000, 0);
    EXPECT_LE(t, timeNow());
    // A previous stamp ahead of the clock: 1 ms after it.
    Time ahead = timeNow().addSeconds(3600);
    // Cuts the stamp to whole milliseconds, so the expected stamp 1 ms later is whole too.
    ahead = Time::fromUnixMillis(ahead.unixMillis());
    EXPECT_EQ(observedNow(ahead), ahead.addMillis(1));
    // A previous stamp behind the clock: the clock.
    Time old = Time::fromUnixMillis(1000);
    Time now = observedNow(old);
    EXPECT_GT(now, timeNow().addSeconds(-60));
    EXPECT_LE(now, timeNow());
}

TEST(Time, TruncNowIsStrictlyIncreasingWholeMillis) {
    Time prev = truncNow();
    for (int i = 0; i < 1000; ++i) {
        Time t = truncNow();
        // Calls within one millisecond must still differ, so truncating the clock alone would fail
        // here.
        EXPECT_GT(t, prev);
        EXPECT_EQ(t.nsec % 1000000, 0);
        prev = t;
    }
}

// The login throttle's policy on a clock of its own: free failures, the
// doubling wait and its cap, the keys (user ID, address, IPv6 /64), what a
// success undoes, forgetting, and the bypass for addresses a user has logged
// in from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/login_throttle.hpp"

namespace tavro::api {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

class Throttle : public ::testing::Test {
protected:
    std::vector<std::string> lines;
    LoginThrottle t{[this](std::string_view l) { lines.emplace_back(l); }};
    Clock::time_point now = Clock::time_point() + 1000h;

    // Tries a wrong password; the wait asked for, or 0 when the try was let through.
    Clock::duration fail(const std::string& user, const std::string& addr) {
        auto w = t.begin(user, addr, now);
        return w ? *w : Clock::duration::zero();
    }
};

TEST_F(Throttle, WaitsDoubleAfterFreeFailuresUpToTheCap) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(fail("alice", "10.0.0.1:1000"), 0s) << i;
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(fail("alice", "10.0.0.1:1001"), 0s);  // the fifth is still checked, and starts the throttle
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Throttling logins from 10.0.0.1 after 5 failed attempts: each further failure doubles the wait, up to 30s");
    EXPECT_EQ(lines[1], "Throttling logins for \"alice\" after 5 failed attempts: each further failure doubles the wait, up to 30s");

    // Refused attempts do not count and are not logged again.
    EXPECT_EQ(fail("alice", "10.0.0.1:1002"), 1s);
    now += 400ms;
    EXPECT_EQ(fail("alice", "10.0.0.1:1003"), 600ms);
    std::vector<Clock::duration> waits;
    for (int i = 0; i < 8; ++i) {
        now += 1min;  // past any wait, not long enough to be forgotten
        EXPECT_EQ(fail("alice", "10.0.0.1:1004"), 0s) << i;
        waits.push_back(fail("alice", "10.0.0.1:1004"));
    }
    EXPECT_EQ(waits, (std::vector<Clock::duration>{2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s}));
    EXPECT_EQ(lines.size(), 2u);

    // After a quiet quarter of an hour both counts start again.
    now += 16min;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fail("alice", "10.0.0.1:1005"), 0s) << i;
    EXPECT_EQ(fail("alice", "10.0.0.1:1005"), 1s);
}

TEST_F(Throttle, UserIDAndAddressAreCountedApart) {
    // Guesses at many accounts from one address: the address is throttled.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fail("user" + std::to_string(i), "192.0.2.7:4000"), 0s);
    EXPECT_EQ(fail("fresh", "192.0.2.7:4001"), 1s);
    EXPECT_EQ(fail("fresh", "192.0.2.8:4001"), 0s);
    // Guesses at one account from many addresses: the account is throttled,
    // wherever the next try comes from.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fail("bob", "198.51.100." + std::to_string(i) + ":1"), 0s);
    EXPECT_EQ(fail("bob", "198.51.100.9:1"), 1s);
    // An IPv6 client is one /64; the port never matters.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fail("u" + std::to_string(i), "[2001:db8:1:2::" + std::to_string(i + 1) + "]:80"), 0s);
    EXPECT_EQ(fail("other", "[2001:db8:1:2:ffff::1]:81"), 1s);
    EXPECT_EQ(fail("other", "[2001:db8:1:3::1]:81"), 0s);
    EXPECT_EQ(LoginThrottle::addressKey("[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:443"), "2001:db8:1:2::/64");
    EXPECT_EQ(LoginThrottle::addressKey("203.0.113.5:443"), "203.0.113.5");
}

TEST_F(Throttle, ASuccessTrustsItsAddress) {
    // Someone guesses carol's password from far away.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fail("carol", "203.0.113.66:1"), 0s);
    EXPECT_EQ(fail("carol", "203.0.113.66:1"), 1s);
    // carol, from an address she has never used, waits like everyone.
    EXPECT_EQ(fail("carol", "192.0.2.50:1"), 1s);
    now += 1s;
    EXPECT_FALSE(t.begin("carol", "192.0.2.50:2", now));
    t.succeeded("carol", "192.0.2.50:2", now);
    // The guessing goes on; carol's own address is not held up by it.
    for (int i = 0; i < 8; ++i) {
        now += 1min;
        fail("carol", "203.0.113.66:1");
        fail("carol", "203.0.113.67:1");
    }
    EXPECT_GT(fail("carol", "203.0.113.68:1"), 0s);
    EXPECT_FALSE(t.begin("carol", "192.0.2.50:3", now));
    t.succeeded("carol", "192.0.2.50:3", now);

    // A success does not wipe out an address's failures at other accounts.
    for (int i = 0; i < 5; ++i) fail("x" + std::to_string(i), "192.0.2.99:1");
    now += 2s;
    EXPECT_FALSE(t.begin("dave", "192.0.2.99:1", now));
    t.succeeded("dave", "192.0.2.99:1", now);
    EXPECT_EQ(fail("y", "192.0.2.99:1"), 0s);
    EXPECT_EQ(fail("z", "192.0.2.99:1"), 2s);
}

// A guesser rotates addresses while the administrator keeps logging in. The
// administrator's successes never give the guesser fresh tries; the
// administrator is let through at once from a known address, and waits no
// longer than the cap from a new one.
TEST_F(Throttle, GuessingGoesOnAcrossTheUsersLogins) {
    struct Step {
        Clock::duration after;
        const char* addr;
        bool rightPassword;
        bool letThrough;
        const char* why;
    } steps[] = {
        {0s, "192.0.2.1:1", true, true, "the administrator's usual address"},
        {1min, "203.0.113.1:1", false, true, "guess 1"},
        {1min, "203.0.113.2:1", false, true, "guess 2"},
        {1min, "203.0.113.3:1", false, true, "guess 3"},
        {1min, "203.0.113.4:1", false, true, "guess 4"},
        {1min, "203.0.113.5:1", false, true, "guess 5 starts the wait"},
        {0s, "203.0.113.6:1", false, false, "guess 6 waits"},
        {0s, "192.0.2.1:2", true, true, "known address: no wait"},
        {0s, "203.0.113.7:1", false, false, "the success gave the guesser nothing"},
        {1s, "203.0.113.8:1", false, true, "guess 7 after the wait"},
        {0s, "198.51.100.1:1", true, false, "a new address waits like the guesser"},
        {2s, "198.51.100.1:1", true, true, "... until the wait is over"},
        {0s, "203.0.113.9:1", false, false, "still no fresh tries"},
        {0s, "198.51.100.1:2", true, true, "the new address is known now"},
    };
    for (auto& s : steps) {
        SCOPED_TRACE(s.why);
        now += s.after;
        auto wait = t.begin("admin", s.addr, now);
        EXPECT_EQ(!wait, s.letThrough);
        if (!wait && s.rightPassword) t.succeeded("admin", s.addr, now);
    }
    // A guesser that keeps to the cap's pace is never refused, and keeps the
    // user throttled; a new address waits no longer than the cap.
    for (int i = 0; i < 50; ++i) {
        now += 31s;
        EXPECT_EQ(fail("admin", "203.0.114." + std::to_string(i) + ":1"), 0s) << i;
        if (i % 10 == 0) {
            EXPECT_FALSE(t.begin("admin", "192.0.2.1:3", now));
            t.succeeded("admin", "192.0.2.1:3", now);
        }
    }
    EXPECT_EQ(fail("admin", "198.51.100.200:1"), 30s);
}

}  // namespace
}  // namespace tavro::api

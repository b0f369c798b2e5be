// Slows down password guessing. Failed logins are counted per user ID and per
// client address (an IPv6 address by its /64 network); after a few, the next
// attempt with that key has to wait, and every further failure doubles the
// wait up to a cap. An attempt made before its wait is over is refused
// without checking the password, so a flood of guesses costs no bcrypt work
// and cannot crowd out other users' logins.
//
// An attacker who keeps guessing one user's password keeps that user ID
// throttled, but not for the addresses the user has logged in from before:
// those skip the user ID's wait (their own address count still applies).
// A success takes back only its own attempt: the user ID's count goes on
// across it, so a guesser who rotates addresses gains nothing when the user
// logs in meanwhile; the user, from a new address, waits at most maxWait.
// Counts are forgotten after a quiet quarter of an hour.
//
// The same mechanism, with settings of its own, paces password reset
// requests: each request counts, there is no success.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavro::api {

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        int freeFailures = 5;         // failures of a user ID before its first wait
        int freeAddressFailures = 5;  // failures from an address before its first wait
        Clock::duration firstWait = std::chrono::seconds(1);
        Clock::duration maxWait = std::chrono::seconds(30);
        Clock::duration forgetAfter = std::chrono::minutes(15);
        Clock::duration trustFor = std::chrono::hours(24 * 30);
        std::size_t maxEntries = 100000;  // per table; beyond it new keys are not tracked
        // Logged once when a key starts to be throttled: the key ("from
        // <address>" or "for <quoted user ID>"), the count, maxWait.
        std::string logFormat = "Throttling logins %s after %d failed attempts: each further failure doubles the wait, up to %s";
    };

    explicit LoginThrottle(std::function<void(std::string_view)> log) : LoginThrottle(std::move(log), Settings()) {}
    LoginThrottle(std::function<void(std::string_view)> log, Settings s);

    // Asks whether `userID` may try a password from `remoteAddr` ("ip:port"
    // or "[ip]:port") now: nullopt when it may (the attempt counts as a
    // failure until succeeded() says otherwise), else how long to wait.
    std::optional<Clock::duration> begin(const std::string& userID, std::string_view remoteAddr, Clock::time_point now = Clock::now());
    // The attempt let through by begin() had the right password.
    void succeeded(const std::string& userID, std::string_view remoteAddr, Clock::time_point now = Clock::now());

    // The address part that failures are counted under: the IP address of
    // "ip:port", or the /64 network of an IPv6 address.
    static std::string addressKey(std::string_view remoteAddr);

private:
    struct Count {
        int failures = 0;
        Clock::time_point last;   // the latest attempt counted
        Clock::time_point until;  // no attempt before this
    };
    // The count of `key`, fresh when it is older than forgetAfter; nullptr
    // when the table is full and the key is new.
    Count* entry(std::map<std::string, Count>& table, const std::string& key, Clock::time_point now);
    // Counts one attempt; logs when the key starts to be throttled.
    void charge(Count& c, int free, Clock::time_point now, const std::string& what);
    void purge(Clock::time_point now);

    std::function<void(std::string_view)> log_;
    Settings s_;
    std::mutex mu_;
    std::map<std::string, Count> addresses_;
    std::map<std::string, Count> users_;
    std::map<std::pair<std::string, std::string>, Clock::time_point> trusted_;  // (user ID, address) -> last success
    Clock::time_point nextPurge_{};
};

}  // namespace tavro::api

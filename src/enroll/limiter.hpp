// Bounds the rate of new enrollments per client address: at most `perMinute`
// new devices in any one-minute window from one IPv4 address or one IPv6 /64
// network (one IPv6 client commonly holds a whole /64). Refusals are meant
// to be logged once per address and window, not once per request, so the
// limiter also says which refusal is the first. The table of addresses is
// bounded; when it is full of addresses active in the last minute, new
// addresses are refused until it empties.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tavro::enroll {

class EnrollLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kWindow = std::chrono::minutes(1);

    // perMinute 0: no bound on new devices (refusals for other reasons are
    // still counted for their log lines).
    explicit EnrollLimiter(int perMinute, std::size_t maxAddresses = 100000) : perMinute_(perMinute), max_(maxAddresses) {}

    enum class Verdict { allowed, refused, refusedFirst };
    // Counts one new device from `ip` (as remoteIP gives it).
    Verdict admitNew(std::string_view ip, Clock::time_point now = Clock::now());
    // Whether a refusal of `ip` for another reason is the first in its
    // window (and so worth a log line).
    bool firstRefusal(std::string_view ip, Clock::time_point now = Clock::now());

    // The IP itself, or the /64 network of an IPv6 address.
    static std::string addressKey(std::string_view ip);

private:
    struct Entry {
        Clock::time_point start;
        int count = 0;
        bool refusalLogged = false;
    };
    // The entry of the key's current window; nullptr when the table is full.
    Entry* entry(const std::string& key, Clock::time_point now);

    int perMinute_;
    std::size_t max_;
    std::mutex mu_;
    std::map<std::string, Entry, std::less<>> table_;
    Clock::time_point nextPurge_{};
    Clock::time_point fullLogged_{};
};

}  // namespace tavro::enroll

#include "api/login_throttle.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "common/duration.hpp"
#include "common/format.hpp"

namespace tavro::api {

LoginThrottle::LoginThrottle(std::function<void(std::string_view)> log, Settings s) : log_(std::move(log)), s_(s) {}

std::string LoginThrottle::addressKey(std::string_view remote) {
    std::string_view host = remote;
    if (host.starts_with('[')) {
        host = host.substr(1, host.find(']') == std::string_view::npos ? std::string_view::npos : host.find(']') - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
        host = host.substr(0, colon);
    }
    if (host.find(':') == std::string_view::npos) return std::string(host);
    // One IPv6 user commonly holds a whole /64.
    std::string text(host);
    if (auto zone = text.find('%'); zone != std::string::npos) text.erase(zone);
    unsigned char a[16];
    if (inet_pton(AF_INET6, text.c_str(), a) != 1) return std::string(host);
    std::memset(a + 8, 0, 8);
    char buf[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, a, buf, sizeof buf)) return std::string(host);
    return std::string(buf) + "/64";
}

LoginThrottle::Count* LoginThrottle::entry(std::map<std::string, Count>& table, const std::string& key, Clock::time_point now) {
    auto it = table.find(key);
    if (it == table.end()) {
        if (table.size() >= s_.maxEntries) return nullptr;
        it = table.emplace(key, Count{}).first;
    } else if (now - it->second.last > s_.forgetAfter && now >= it->second.until) {
        it->second = Count{};
    }
    return &it->second;
}

void LoginThrottle::charge(Count& c, int free, Clock::time_point now, const std::string& what) {
    ++c.failures;
    c.last = now;
    if (c.failures < free) return;
    // Doubled step by step: a shift by the count overflows for long first waits.
    auto wait = s_.firstWait;
    for (int i = free; i < c.failures && wait < s_.maxWait; ++i) wait *= 2;
    c.until = now + std::min(wait, s_.maxWait);
    if (c.failures == free && log_) log_(strprintf(s_.logFormat, what, c.failures, formatDuration(s_.maxWait)));
}

void LoginThrottle::purge(Clock::time_point now) {
    auto stale = [&](const Count& c) { return now - c.last > s_.forgetAfter && now >= c.until; };
    std::erase_if(addresses_, [&](auto& kv) { return stale(kv.second); });
    std::erase_if(users_, [&](auto& kv) { return stale(kv.second); });
    std::erase_if(trusted_, [&](auto& kv) { return now - kv.second > s_.trustFor; });
    nextPurge_ = now + std::chrono::minutes(1);
}

std::optional<LoginThrottle::Clock::duration> LoginThrottle::begin(const std::string& userID, std::string_view remoteAddr,
                                                                   Clock::time_point now) {
    std::string addr = addressKey(remoteAddr);
    std::lock_guard lock(mu_);
    if (now >= nextPurge_) purge(now);
    Count* a = entry(addresses_, addr, now);
    if (a && now < a->until) return a->until - now;
    auto t = trusted_.find({userID, addr});
    bool trusted = t != trusted_.end() && now - t->second <= s_.trustFor;
    Count* u = trusted ? nullptr : entry(users_, userID, now);
    if (u && now < u->until) return u->until - now;
    if (a) charge(*a, s_.freeAddressFailures, now, "from " + addr);
    if (u) charge(*u, s_.freeFailures, now, "for " + quote(userID));
    return std::nullopt;
}

void LoginThrottle::succeeded(const std::string& userID, std::string_view remoteAddr, Clock::time_point now) {
    std::string addr = addressKey(remoteAddr);
    std::lock_guard lock(mu_);
    // The address keeps its other failures (a valid login of one account
    // must not wipe out guesses made at others): the next failure from it
    // waits again, longer.
    if (auto it = addresses_.find(addr); it != addresses_.end()) {
        it->second.failures = std::max(0, it->second.failures - 1);
        it->second.until = {};
    }
    // The user ID keeps its count and wait: a success from one address says
    // nothing about the guesses made from others, and clearing them would
    // give a guesser fresh free tries at every login of the user. Only this
    // attempt, counted by begin() unless the address was trusted, is taken back.
    auto t = trusted_.find({userID, addr});
    bool trusted = t != trusted_.end() && now - t->second <= s_.trustFor;
    if (auto it = users_.find(userID); it != users_.end() && !trusted) it->second.failures = std::max(0, it->second.failures - 1);
    if (t != trusted_.end()) t->second = now;
    else if (trusted_.size() < s_.maxEntries) trusted_[{userID, addr}] = now;
}

}  // namespace tavro::api

/*
 * Limits new devices per source address in windows of `kWindow`, and tells callers which refusal
 * is the first, so that they log it once. Both checks share one entry per address, and with it the
 * logged flag.
 */
#include "enroll/limiter.hpp"

#include <boost/asio/ip/address.hpp>

namespace tavro::enroll {

std::string EnrollLimiter::addressKey(std::string_view ip) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(std::string(ip), ec);
    if (ec || !a.is_v6()) return std::string(ip);
    auto bytes = a.to_v6().to_bytes();
    // Clearing bytes 8 to 15 gives all addresses of one /64 the same count.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

// Call with `mu_` held, and use the pointer only under that lock. Null means the table is full and
// the key is new.
EnrollLimiter::Entry* EnrollLimiter::entry(const std::string& key, Clock::time_point now) {
    if (now >= nextPurge_) {
        std::erase_if(table_, [&](auto& kv) { return now - kv.second.start >= kWindow; });
        nextPurge_ = now + kWindow;
    }
    auto it = table_.find(key);
    if (it == table_.end()) {
        if (table_.size() >= max_) return nullptr;
        it = table_.emplace(key, Entry{now}).first;
    } else if (now - it->second.start >= kWindow) {
        // Purges run at most once per window, so an expired entry can still be here; it starts
        // over.
        it->second = Entry{now};
    }
    return &it->second;
}

EnrollLimiter::Verdict EnrollLimiter::admitNew(std::string_view ip, Clock::time_point now) {
    std::lock_guard lock(mu_);
    Entry* e = entry(addressKey(ip), now);
    if (!e) {
        bool first = now - fullLogged_ >= kWindow;
        if (first) fullLogged_ = now;
        return first ? Verdict::refusedFirst : Verdict::refused;
    }
    // With a limit of 3, a count of 2 admits and becomes 3, which refuses the next.
    if (perMinute_ <= 0 || e->count < perMinute_) {
        ++e->count;
        return Verdict::allowed;
    }
    bool first = !e->refusalLogged;
    e->refusalLogged = true;
    return first ? Verdict::refusedFirst : Verdict::refused;
}

bool EnrollLimiter::firstRefusal(std::string_view ip, Clock::time_point now) {
    std::lock_guard lock(mu_);
    Entry* e = entry(addressKey(ip), now);
    if (!e) return false;
    bool first = !e->refusalLogged;
    e->refusalLogged = true;
    return first;
}

}  // namespace tavro::enroll

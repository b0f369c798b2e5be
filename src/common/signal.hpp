// Thread-safe wake-ups for coroutines: fired or notified from any thread,
// awaited with an optional deadline. Typical use: a service's Stop fires an
// Event that its Serve loop awaits between ticks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace tavro {

namespace detail {
struct WaitChannel;
}

// A one-shot event: once fired it stays set and every wait returns at once.
class Event {
public:
    using Clock = std::chrono::steady_clock;

    void fire();
    bool isSet() const;
    // Waits until fired or until the deadline; returns whether it is set.
    boost::asio::awaitable<bool> wait(Clock::time_point deadline = Clock::time_point::max());
    boost::asio::awaitable<bool> waitFor(Clock::duration d) { return wait(Clock::now() + d); }

private:
    mutable std::mutex mu_;
    bool set_ = false;
    std::vector<std::shared_ptr<detail::WaitChannel>> waiters_;
};

// An auto-reset wake-up for one waiter: notify marks it pending (notifications
// coalesce); wait returns when pending (clearing it) or at the deadline.
class Notifier {
public:
    using Clock = std::chrono::steady_clock;

    void notify();
    // Returns true when woken by a notification, false at the deadline.
    boost::asio::awaitable<bool> wait(Clock::time_point deadline = Clock::time_point::max());

private:
    std::mutex mu_;
    bool pending_ = false;
    std::shared_ptr<detail::WaitChannel> waiter_;
};

}  // namespace tavro

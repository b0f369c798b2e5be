// Thread-safe wake-ups for coroutines: fired or notified from any thread,
// awaited with an optional deadline. Typical use: a service's Stop fires an
// Event that its Serve loop awaits between ticks.
//
// A waiter waits on a timer of its own; a wake-up cancels the waiters'
// timers, each on its waiter's executor (so a waiter on a strand is woken on
// that strand).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tavro {

namespace detail {
struct WaitList;
}

// A one-shot event: once fired it stays set and every wait returns at once.
// Copies share the event.
class Event {
public:
    using Clock = std::chrono::steady_clock;

    Event();
    void fire();
    bool isSet() const;
    // Waits until fired or until the deadline; returns whether it is set.
    boost::asio::awaitable<bool> wait(Clock::time_point deadline = Clock::time_point::max());
    boost::asio::awaitable<bool> waitFor(Clock::duration d) { return wait(Clock::now() + d); }

    // A call registered with onFire; dropping it withdraws the call (once
    // the destructor has returned, the call is not running and never runs).
    class Subscription {
    public:
        Subscription() = default;
        Subscription(std::shared_ptr<detail::WaitList> w, uint64_t id) : w_(std::move(w)), id_(id) {}
        Subscription(Subscription&& o) noexcept : w_(std::move(o.w_)), id_(o.id_) {}
        Subscription& operator=(Subscription&& o) noexcept;
        ~Subscription() { reset(); }
        void reset();

    private:
        std::shared_ptr<detail::WaitList> w_;
        uint64_t id_ = 0;
    };
    // Calls `fn` on `ex` once the event fires (soon after this call when it
    // is set already), unless the subscription has been dropped first.
    [[nodiscard]] Subscription onFire(boost::asio::any_io_executor ex, std::function<void()> fn);

private:
    std::shared_ptr<detail::WaitList> w_;
};

// An auto-reset wake-up: notify marks it pending (notifications coalesce); a
// wait returns when pending (clearing it) or at the deadline.
class Notifier {
public:
    using Clock = std::chrono::steady_clock;

    Notifier();
    void notify();
    // Returns true when woken by a notification, false at the deadline.
    boost::asio::awaitable<bool> wait(Clock::time_point deadline = Clock::time_point::max());

private:
    std::shared_ptr<detail::WaitList> w_;
};

}  // namespace tavro

// A counting semaphore for coroutines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "common/signal.hpp"

namespace tavro::monitor {

// A capacity of 0 means no limit (takes are clamped to the capacity).
class Semaphore {
public:
    explicit Semaphore(int64_t n) : max_(n), available_(n) {}
    boost::asio::awaitable<void> take(int64_t n);
    // As take, but gives up when `cancel` fires first (also when it has
    // fired already and no permit is free): false, and no permit is held.
    // A poller being stopped must not wait for its turn behind thousands
    // of queued requests.
    boost::asio::awaitable<bool> take(int64_t n, Event cancel);
    // Takes without waiting; false when it would have to wait.
    bool tryTake(int64_t n);
    void give(int64_t n);
    void setCapacity(int64_t c);
    int64_t capacity() const;
    int64_t available() const;
    // Takes waiting for their turn.
    size_t waiting() const;

private:
    boost::asio::awaitable<bool> takeOrCancel(int64_t n, Event* cancel);
    // Hands permits to the waiters they now suffice for, in order of
    // arrival, and resumes those (after unlocking). Only the waiters that
    // can go are woken: with thousands of pollers waiting, waking all of
    // them on every give costs more than the requests.
    void grant(std::unique_lock<std::mutex>& l);
    struct Waiter;
    // Where a cancellable waiter is queued, while it is (under the lock).
    struct Place {
        std::list<Waiter>::iterator it;
        bool queued = true;
    };
    struct Waiter {
        int64_t n;
        // Resumes the take with whether it got its permits.
        std::function<void(bool)> resume;
        std::shared_ptr<Place> place;
    };
    mutable std::mutex mut_;
    int64_t max_;
    int64_t available_;
    std::list<Waiter> waiters_;
};

}  // namespace tavro::monitor

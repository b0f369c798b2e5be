// A counting semaphore for coroutines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace tavro::monitor {

// A capacity of 0 means no limit (takes are clamped to the capacity).
class Semaphore {
public:
    explicit Semaphore(int64_t n) : max_(n), available_(n) {}
    boost::asio::awaitable<void> take(int64_t n);
    // Takes without waiting; false when it would have to wait.
    bool tryTake(int64_t n);
    void give(int64_t n);
    void setCapacity(int64_t c);
    int64_t capacity() const;
    int64_t available() const;

private:
    // Hands permits to the waiters they now suffice for, in order of
    // arrival, and resumes those (after unlocking). Only the waiters that
    // can go are woken: with thousands of pollers waiting, waking all of
    // them on every give costs more than the requests.
    void grant(std::unique_lock<std::mutex>& l);
    struct Waiter {
        int64_t n;
        std::function<void()> resume;
    };
    mutable std::mutex mut_;
    int64_t max_;
    int64_t available_;
    std::list<Waiter> waiters_;
};

}  // namespace tavro::monitor

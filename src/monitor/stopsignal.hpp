// A stop signal for coroutines: closed once from any thread; waits end early
// when it closes.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tavro::monitor {

class StopSignal {
public:
    void close();
    bool closed() const { return s_->closed.load(); }
    // Waits for `d` or until closed; true when closed. Run it from a strand
    // (or a single-threaded context): the cancel is posted to the waiter's
    // executor.
    boost::asio::awaitable<bool> waitFor(std::chrono::steady_clock::duration d);

private:
    struct Waiter {
        boost::asio::any_io_executor ex;
        void* timer;
    };
    struct State {
        std::mutex mu;
        std::atomic<bool> closed{false};
        uint64_t next = 0;
        std::map<uint64_t, Waiter> waiters;
    };
    std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Runs `body` (not yet started) on a fresh strand of the caller's executor.
boost::asio::awaitable<void> onStrand(boost::asio::awaitable<void> body);

}  // namespace tavro::monitor

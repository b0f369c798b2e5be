#include "common/signal.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace tavro {
namespace detail {

struct WaitChannel {
    explicit WaitChannel(asio::any_io_executor ex) : ch(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
    void wake() { ch.try_send(boost::system::error_code{}); }
};

namespace {
// Waits for a wake on `w` or the deadline, whichever comes first.
asio::awaitable<void> waitOn(WaitChannel& w, std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        co_await w.ch.async_receive(asio::as_tuple(asio::use_awaitable));
        co_return;
    }
    asio::steady_timer timer(ex);
    timer.expires_at(deadline);
    co_await (w.ch.async_receive(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}
}  // namespace
}  // namespace detail

void Event::fire() {
    std::vector<std::shared_ptr<detail::WaitChannel>> waiters;
    {
        std::lock_guard lock(mu_);
        if (set_) return;
        set_ = true;
        waiters.swap(waiters_);
    }
    for (auto& w : waiters) w->wake();
}

bool Event::isSet() const {
    std::lock_guard lock(mu_);
    return set_;
}

asio::awaitable<bool> Event::wait(Clock::time_point deadline) {
    auto w = std::make_shared<detail::WaitChannel>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(mu_);
        if (set_) co_return true;
        if (deadline <= Clock::now()) co_return false;
        waiters_.push_back(w);
    }
    co_await detail::waitOn(*w, deadline);
    std::lock_guard lock(mu_);
    std::erase(waiters_, w);
    co_return set_;
}

void Notifier::notify() {
    std::shared_ptr<detail::WaitChannel> w;
    {
        std::lock_guard lock(mu_);
        pending_ = true;
        w = waiter_;
    }
    if (w) w->wake();
}

asio::awaitable<bool> Notifier::wait(Clock::time_point deadline) {
    auto w = std::make_shared<detail::WaitChannel>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(mu_);
        if (pending_) {
            pending_ = false;
            co_return true;
        }
        if (deadline <= Clock::now()) co_return false;
        waiter_ = w;
    }
    co_await detail::waitOn(*w, deadline);
    std::lock_guard lock(mu_);
    if (waiter_ == w) waiter_.reset();
    bool woke = pending_;
    pending_ = false;
    co_return woke;
}

}  // namespace tavro

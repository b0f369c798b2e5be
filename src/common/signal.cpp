#include "common/signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <map>
#include <mutex>

namespace asio = boost::asio;

namespace tavro {
namespace detail {

struct WaitList : std::enable_shared_from_this<WaitList> {
    // A waiting coroutine (its timer is cancelled) or a subscribed call;
    // `wake` runs on `ex` with `mu` held, so that whoever withdraws the
    // waiter under `mu` knows it is not running.
    struct Waiter {
        asio::any_io_executor ex;
        std::function<void()> wake;
        bool once = false;  // withdrawn when woken (subscriptions)
    };
    std::mutex mu;
    bool flag = false;  // Event: fired; Notifier: pending
    uint64_t next = 0;
    std::map<uint64_t, Waiter> waiters;

    // Wakes every waiter on its executor. Called with `mu` held.
    void wakeLocked() {
        for (auto& [id, w] : waiters) wakeOneLocked(id, w.ex);
    }
    void wakeOneLocked(uint64_t id, const asio::any_io_executor& ex) {
        asio::post(ex, [self = shared_from_this(), id] {
            std::lock_guard l(self->mu);
            auto it = self->waiters.find(id);
            if (it == self->waiters.end()) return;
            it->second.wake();
            if (it->second.once) self->waiters.erase(it);
        });
    }

    // Waits until woken or the deadline and returns whether the flag was
    // set: for an Event it stays set, a Notifier's is taken (`take`). The
    // waiter is registered and its timer armed under `mu`, so a wake-up that
    // comes at any moment after the first check is not missed. Static, with
    // its list as an argument: the one frame of a wait, holding the list.
    static asio::awaitable<bool> wait(std::shared_ptr<WaitList> self, std::chrono::steady_clock::time_point deadline,
                                      bool take) {
        auto ready = [&self, take] {
            bool f = self->flag;
            if (take) self->flag = false;
            return f;
        };
        auto ex = co_await asio::this_coro::executor;
        {
            std::lock_guard l(self->mu);
            if (ready()) co_return true;
            if (deadline <= std::chrono::steady_clock::now()) co_return false;
        }
        asio::steady_timer timer(ex, deadline);
        uint64_t id = 0;
        auto arm = [&](auto handler) {
            std::lock_guard l(self->mu);
            id = self->next++;
            self->waiters.emplace(id, Waiter{ex, [&timer] { timer.cancel(); }});
            if (self->flag) timer.expires_at(std::chrono::steady_clock::time_point::min());  // woken meanwhile
            timer.async_wait(std::move(handler));
        };
        auto token = asio::as_tuple(asio::use_awaitable);
        co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(arm, token);
        std::lock_guard l(self->mu);
        self->waiters.erase(id);
        co_return ready();
    }
};

}  // namespace detail

Event::Event() : w_(std::make_shared<detail::WaitList>()) {}

void Event::fire() {
    std::lock_guard l(w_->mu);
    if (w_->flag) return;
    w_->flag = true;
    w_->wakeLocked();
}

bool Event::isSet() const {
    std::lock_guard l(w_->mu);
    return w_->flag;
}

asio::awaitable<bool> Event::wait(Clock::time_point deadline) { return detail::WaitList::wait(w_, deadline, false); }

Event::Subscription Event::onFire(asio::any_io_executor ex, std::function<void()> fn) {
    std::lock_guard l(w_->mu);
    uint64_t id = w_->next++;
    auto it = w_->waiters.emplace(id, detail::WaitList::Waiter{std::move(ex), std::move(fn), true}).first;
    if (w_->flag) w_->wakeOneLocked(id, it->second.ex);
    return Subscription(w_, id);
}

Event::Subscription& Event::Subscription::operator=(Subscription&& o) noexcept {
    if (this != &o) {
        reset();
        w_ = std::move(o.w_);
        id_ = o.id_;
    }
    return *this;
}

void Event::Subscription::reset() {
    if (!w_) return;
    {
        std::lock_guard l(w_->mu);
        w_->waiters.erase(id_);
    }
    w_.reset();
}

Notifier::Notifier() : w_(std::make_shared<detail::WaitList>()) {}

void Notifier::notify() {
    std::lock_guard l(w_->mu);
    w_->flag = true;
    w_->wakeLocked();
}

asio::awaitable<bool> Notifier::wait(Clock::time_point deadline) { return detail::WaitList::wait(w_, deadline, true); }

}  // namespace tavro

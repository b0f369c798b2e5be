#include "monitor/semaphore.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <memory>
#include <vector>

namespace tavro::monitor {

namespace asio = boost::asio;

void Semaphore::grant(std::unique_lock<std::mutex>& l) {
    std::vector<std::function<void(bool)>> go;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        // Nothing left for anyone (a waiter asked for one permit at least).
        if (available_ == 0 && max_ > 0) break;
        // The clamp to the capacity is taken anew: it may have changed.
        int64_t m = std::min(it->n, max_);
        if (available_ < m) {
            ++it;
            continue;
        }
        available_ -= m;
        go.push_back(std::move(it->resume));
        if (it->place) it->place->queued = false;
        it = waiters_.erase(it);
    }
    l.unlock();
    for (auto& g : go) g(true);
}

asio::awaitable<void> Semaphore::take(int64_t n) { co_await takeOrCancel(n, nullptr); }

asio::awaitable<bool> Semaphore::take(int64_t n, Event cancel) { co_return co_await takeOrCancel(n, &cancel); }

asio::awaitable<bool> Semaphore::takeOrCancel(int64_t n, Event* cancel) {
    // Withdrawn when the take returns, whichever way it ended.
    Event::Subscription onCancel;
    bool granted = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [this, n, cancel, &onCancel](auto handler) {
            auto ex = asio::get_associated_executor(handler);
            std::unique_lock l(mut_);
            int64_t m = std::min(n, max_);
            if (available_ >= m) {
                available_ -= m;
                l.unlock();
                asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(true); });
                return;
            }
            // The permits are taken for the waiter when it is granted; a
            // cancelled waiter leaves the queue with none. Whoever removes
            // the entry from the queue (under the lock) resumes it.
            auto sp = std::make_shared<decltype(handler)>(std::move(handler));
            auto place = cancel ? std::make_shared<Place>() : nullptr;
            auto it = waiters_.insert(waiters_.end(), Waiter{n, [sp, ex](bool ok) {
                                                                 asio::post(ex, [sp, ok] { std::move(*sp)(ok); });
                                                             }, place});
            if (place) place->it = it;
            l.unlock();
            if (!cancel) return;
            onCancel = cancel->onFire(ex, [this, place] {
                std::unique_lock l2(mut_);
                if (!place->queued) return;
                auto resume = std::move(place->it->resume);
                place->queued = false;
                waiters_.erase(place->it);
                // Permits this waiter held back (a large take waiting
                // behind smaller ones) may now suffice for others.
                grant(l2);
                resume(false);
            });
        },
        asio::use_awaitable);
    co_return granted;
}

bool Semaphore::tryTake(int64_t n) {
    std::lock_guard l(mut_);
    int64_t m = std::min(n, max_);
    if (available_ < m) return false;
    available_ -= m;
    return true;
}

void Semaphore::give(int64_t n) {
    std::unique_lock l(mut_);
    int64_t m = std::min(n, max_);
    available_ = std::min(available_ + m, max_);
    grant(l);
}

void Semaphore::setCapacity(int64_t c) {
    std::unique_lock l(mut_);
    available_ += c - max_;
    max_ = c;
    if (available_ < 0) available_ = 0;
    if (available_ > c) available_ = c;
    grant(l);
}

int64_t Semaphore::capacity() const {
    std::lock_guard l(mut_);
    return max_;
}

int64_t Semaphore::available() const {
    std::lock_guard l(mut_);
    return available_;
}

size_t Semaphore::waiting() const {
    std::lock_guard l(mut_);
    return waiters_.size();
}

}  // namespace tavro::monitor

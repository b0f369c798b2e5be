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
    std::vector<std::function<void()>> go;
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
        it = waiters_.erase(it);
    }
    l.unlock();
    for (auto& g : go) g();
}

asio::awaitable<void> Semaphore::take(int64_t n) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, n](auto handler) {
            std::unique_lock l(mut_);
            int64_t m = std::min(n, max_);
            if (available_ >= m) {
                available_ -= m;
                l.unlock();
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, std::move(handler));
                return;
            }
            // The permits are taken for the waiter when it is granted.
            auto sp = std::make_shared<decltype(handler)>(std::move(handler));
            waiters_.push_back(Waiter{n, [sp] {
                                          auto ex = asio::get_associated_executor(*sp);
                                          asio::post(ex, [sp] { std::move(*sp)(); });
                                      }});
        },
        asio::use_awaitable);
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

}  // namespace tavro::monitor

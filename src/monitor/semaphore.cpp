#include "monitor/semaphore.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <memory>

namespace tavro::monitor {

namespace asio = boost::asio;

void Semaphore::wakeAll(std::unique_lock<std::mutex>& l) {
    auto ws = std::move(waiters_);
    waiters_.clear();
    l.unlock();
    for (auto& w : ws) w();
}

asio::awaitable<void> Semaphore::take(int64_t n) {
    for (;;) {
        bool got = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
            [this, n](auto handler) {
                std::unique_lock l(mut_);
                int64_t m = std::min(n, max_);
                if (available_ >= m) {
                    available_ -= m;
                    l.unlock();
                    auto ex = asio::get_associated_executor(handler);
                    asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(true); });
                    return;
                }
                auto sp = std::make_shared<decltype(handler)>(std::move(handler));
                waiters_.push_back([sp] {
                    auto ex = asio::get_associated_executor(*sp);
                    asio::post(ex, [sp] { std::move(*sp)(false); });
                });
            },
            asio::use_awaitable);
        if (got) co_return;
    }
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
    wakeAll(l);
}

void Semaphore::setCapacity(int64_t c) {
    std::unique_lock l(mut_);
    available_ += c - max_;
    max_ = c;
    if (available_ < 0) available_ = 0;
    if (available_ > c) available_ = c;
    wakeAll(l);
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

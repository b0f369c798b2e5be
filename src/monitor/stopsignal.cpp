/*
 * Lets coroutines sleep for a set time that one close call cuts short. waitFor registers its timer
 * under an id in a shared state, and close walks those entries and posts a cancel to each waiter's
 * executor; one mutex guards the entries.
 */
#include "monitor/stopsignal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

namespace tavro::monitor {

namespace asio = boost::asio;

void StopSignal::close() {
    auto s = s_;
    std::lock_guard l(s->mu);
    // Set under the lock that waitFor checks it under, so a waiter either sees it or is already
    // registered.
    if (s->closed.exchange(true)) return;
    for (auto& [id, w] : s->waiters) {
        asio::post(w.ex, [s, id = id] {
            std::lock_guard l2(s->mu);
            // Looked up by id: an ended wait has erased its entry, and its timer is gone.
            auto it = s->waiters.find(id);
            if (it != s->waiters.end()) static_cast<asio::steady_timer*>(it->second.timer)->cancel();
        });
    }
}

asio::awaitable<bool> StopSignal::waitFor(std::chrono::steady_clock::duration d) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, d);
    auto s = s_;
    uint64_t id;
    {
        std::lock_guard l(s->mu);
        if (s->closed) co_return true;
        id = s->next++;
        s->waiters.emplace(id, Waiter{ex, &t});
    }
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
        std::lock_guard l(s->mu);
        s->waiters.erase(id);
    }
    co_return s->closed.load();
}

asio::awaitable<void> onStrand(asio::awaitable<void> body) {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::co_spawn(asio::make_strand(ex), std::move(body), asio::use_awaitable);
}

}  // namespace tavro::monitor

/*
 * Recognises a strand by the concrete type inside the type-erased executor, and runs coroutine
 * bodies on the current strand or a fresh one. The caller stays suspended until the body ends, and
 * an exception from the body reaches it.
 */
#include "common/strand.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavro {

namespace asio = boost::asio;

namespace {
using IoStrand = asio::strand<asio::io_context::executor_type>;
using AnyStrand = asio::strand<asio::any_io_executor>;
}  // namespace

bool isStrand(const asio::any_io_executor& ex) {
    // Both forms that newStrand can return are tested; a strand over some other executor type
    // would not be recognised.
    return ex.target<IoStrand>() != nullptr || ex.target<AnyStrand>() != nullptr;
}

asio::any_io_executor newStrand(const asio::any_io_executor& ex) {
    if (auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    return asio::make_strand(ex);
}

asio::awaitable<void> onStrand(asio::awaitable<void> body) {
    auto ex = co_await asio::this_coro::executor;
    if (isStrand(ex)) {
        // Awaited directly, the body inherits this coroutine's executor and so stays on its
        // strand.
        co_await std::move(body);
        co_return;
    }
    co_await asio::co_spawn(newStrand(ex), std::move(body), asio::use_awaitable);
}

asio::awaitable<bool> runsOnStrand() { co_return isStrand(co_await asio::this_coro::executor); }

asio::awaitable<void> onNewStrand(asio::awaitable<void> body) {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::co_spawn(newStrand(ex), std::move(body), asio::use_awaitable);
}

}  // namespace tavro

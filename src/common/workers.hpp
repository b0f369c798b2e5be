// Worker threads for CPU-heavy or blocking work, so that the io_context
// threads stay free for I/O. Coroutines await the result.
//
// Two pools: the worker pool (bcrypt, compressing the database file) and the
// user-code pool (template renderings and scripts, from the configuration
// poller and the evaluation routes). Scripts are written by users and may
// run until their budget stops them: on a pool of their own they never hold
// the threads that logins, password changes and the database write need.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tavro {

// The process-wide worker pool (as many threads as cores, at least two).
boost::asio::thread_pool& workerPool();

// The process-wide user-code pool: `userCodeThreads()` threads with a stack
// of 16 MiB each, at a lower scheduling priority than the rest of the
// server. Jobs wait in order of arrival.
boost::asio::io_context& userCodePool();
// Sets the number of threads before the pool's first use (default: half the
// cores, at least one); later calls change nothing.
void setUserCodeThreads(unsigned n);
unsigned userCodeThreads();
unsigned defaultUserCodeThreads();

// Runs `fn` on `ex`'s threads and resumes the calling coroutine on its own
// executor with the result. Exceptions thrown by `fn` are rethrown.
template <class Executor, class F>
auto offloadTo(Executor ex, F fn) -> boost::asio::awaitable<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    using S = std::conditional_t<std::is_void_v<R>, bool, R>;
    std::optional<S> out = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                                  void(std::exception_ptr, std::optional<S>)>(
        [&fn, ex](auto handler) {
            // The caller's context counts the offloaded call as outstanding
            // work, so that its run() does not return while the call runs.
            auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                            boost::asio::execution::outstanding_work.tracked);
            boost::asio::post(ex, [fn = std::move(fn), handler = std::move(handler), work]() mutable {
                std::exception_ptr ep;
                std::optional<S> res;
                try {
                    if constexpr (std::is_void_v<R>) {
                        fn();
                        res = true;
                    } else {
                        res.emplace(fn());
                    }
                } catch (...) {
                    ep = std::current_exception();
                }
                boost::asio::dispatch(work, [handler = std::move(handler), ep, res = std::move(res)]() mutable {
                    std::move(handler)(ep, std::move(res));
                });
            });
        },
        boost::asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// On the worker pool.
template <class F>
auto offload(F fn) -> boost::asio::awaitable<std::invoke_result_t<F>> {
    return offloadTo(workerPool().get_executor(), std::move(fn));
}

// On the user-code pool.
template <class F>
auto offloadUserCode(F fn) -> boost::asio::awaitable<std::invoke_result_t<F>> {
    return offloadTo(userCodePool().get_executor(), std::move(fn));
}

}  // namespace tavro

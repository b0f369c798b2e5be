// Worker threads for CPU-heavy or blocking work, so that the io_context
// threads stay free for I/O. Coroutines await the result.
//
// Three pools: the worker pool (bcrypt, compressing the database file), the
// user-code pool (template renderings and scripts, from the configuration
// poller and the evaluation routes) and the directory pool (log-ins against
// an LDAP directory). Scripts are written by users and may run until their
// budget stops them, and a directory may stop answering: on pools of their
// own they never hold the threads that logins, password changes and the
// database write need.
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
#include <atomic>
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

// The process-wide directory pool: kDirectoryThreads threads for calls that
// wait on another server (their time is bounded by the caller's timeouts).
inline constexpr unsigned kDirectoryThreads = 4;
// Calls running or waiting on the directory pool beyond which
// offloadDirectory refuses at once: a stalled directory queues no more than
// one round of calls behind the running ones.
inline constexpr int kDirectoryCallLimit = 2 * kDirectoryThreads;
boost::asio::thread_pool& directoryPool();
std::atomic<int>& directoryCalls();  // running or waiting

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

// On the directory pool; nullopt at once, without running `fn`, when
// kDirectoryCallLimit calls are already running or waiting there.
template <class F>
auto offloadDirectory(F fn) -> boost::asio::awaitable<std::optional<std::invoke_result_t<F>>> {
    if (directoryCalls().fetch_add(1) >= kDirectoryCallLimit) {
        directoryCalls().fetch_sub(1);
        co_return std::nullopt;
    }
    struct Done {
        ~Done() { directoryCalls().fetch_sub(1); }
    } done;
    co_return co_await offloadTo(directoryPool().get_executor(), std::move(fn));
}

// On the user-code pool.
template <class F>
auto offloadUserCode(F fn) -> boost::asio::awaitable<std::invoke_result_t<F>> {
    return offloadTo(userCodePool().get_executor(), std::move(fn));
}

}  // namespace tavro

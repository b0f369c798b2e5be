// A client request's time limit (and its cancellation by the caller), and
// dialling a TCP connection within it.
//
// The request runs as a coroutine on a strand, and the deadline's timer
// handler runs on the same strand, so the two never run at once. While the
// request waits (for a name lookup, a connect, or an exchange on a
// connection) it says so in the state; when the time is up the handler
// cancels that wait. The handler may already be queued when the request ends
// at the same moment: it shares the state, finds the request finished and
// touches nothing of the request's frame. A cancellation by the caller works
// the same way, from a handler on that strand.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/error.hpp"

namespace tavro::net {

class TlsConn;

class RequestDeadline {
public:
    struct State {
        bool cutShort = false;  // the time is up, or the request was cancelled
        bool finished = false;  // the request's frame is gone
        bool headDone = false;  // the answer's head is in (for the text below)
        boost::asio::ip::tcp::resolver* resolver = nullptr;
        boost::asio::ip::tcp::socket* connecting = nullptr;
        TlsConn* active = nullptr;
        // What a request whose time is up fails with.
        std::string (*text)(const State&) = nullptr;
        // What a cancelled request fails with.
        std::string cancelText;
        std::string cutShortText() const { return cancelText.empty() ? text(*this) : cancelText; }
        // Cancels the wait in progress; nothing once the request is over or
        // cut short already. Runs on the request's strand.
        void cut(std::string why);
    };

    // Armed at once on `strand`, the executor the request runs on.
    RequestDeadline(boost::asio::any_io_executor strand, std::chrono::milliseconds limit,
                    std::string (*text)(const State&));
    // The request is over: the state is left to a handler still queued.
    ~RequestDeadline();
    RequestDeadline(const RequestDeadline&) = delete;
    RequestDeadline& operator=(const RequestDeadline&) = delete;

    State& state() { return *state_; }
    // For a handler that cancels the request: `cut` on its strand.
    std::shared_ptr<State> sharedState() { return state_; }

private:
    std::shared_ptr<State> state_;
    boost::asio::steady_timer timer_;
};

// Resolves `host` (an IP literal is taken as it is) and connects to the first
// of its addresses that accepts, unless the deadline passes first. Failures
// read "dial tcp: lookup HOST: WHY" and "dial tcp HOST:PORT: connect: WHY";
// a deadline that passed fails with its own text.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dialTCP(boost::asio::any_io_executor ex,
                                                                      const std::string& host,
                                                                      const std::string& port,
                                                                      RequestDeadline::State& d);

}  // namespace tavro::net

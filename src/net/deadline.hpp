// A client request's time limit, and dialling a TCP connection within it.
//
// The request runs as a coroutine on a strand, and the deadline's timer
// handler runs on the same strand, so the two never run at once. While the
// request waits (for a name lookup, a connect, or an exchange on a
// connection) it says so in the state; when the time is up the handler
// cancels that wait. The handler may already be queued when the request ends
// at the same moment: it shares the state, finds the request finished and
// touches nothing of the request's frame.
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
        bool timedOut = false;
        bool finished = false;  // the request's frame is gone
        bool headDone = false;  // the answer's head is in (for the text below)
        boost::asio::ip::tcp::resolver* resolver = nullptr;
        boost::asio::ip::tcp::socket* connecting = nullptr;
        TlsConn* active = nullptr;
        // What a request cut short fails with.
        std::string (*text)(const State&) = nullptr;
        std::string timeoutText() const { return text(*this); }
    };

    // Armed at once on `strand`, the executor the request runs on.
    RequestDeadline(boost::asio::any_io_executor strand, std::chrono::milliseconds limit,
                    std::string (*text)(const State&));
    // The request is over: the state is left to a handler still queued.
    ~RequestDeadline();
    RequestDeadline(const RequestDeadline&) = delete;
    RequestDeadline& operator=(const RequestDeadline&) = delete;

    State& state() { return *state_; }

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

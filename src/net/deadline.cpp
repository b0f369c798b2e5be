/*
 * Bounds a client request in time and dials TCP within that bound. The request's current wait is
 * named by pointers in a shared state; the timer handler, or a caller's cancellation, calls cut,
 * which cancels that wait and marks the request. dialTCP therefore checks the mark after a wait
 * before it looks at the error code.
 */
#include "net/deadline.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <vector>

#include "common/format.hpp"
#include "net/tlsconn.hpp"

namespace tavro::net {

namespace asio = boost::asio;
using asio::ip::tcp;

RequestDeadline::RequestDeadline(asio::any_io_executor strand, std::chrono::milliseconds limit,
                                 std::string (*text)(const State&))
    : state_(std::make_shared<State>()), timer_(std::move(strand), limit) {
    state_->text = text;
    // The handler owns a share of the state, not this object, which may be destroyed before it
    // runs.
    timer_.async_wait([s = state_](const boost::system::error_code& ec) {
        if (!ec) s->cut({});
    });
}

void RequestDeadline::State::cut(std::string why) {
    // The first cut wins, so a later one cannot change the text.
    if (finished || cutShort) return;
    cutShort = true;
    cancelText = std::move(why);
    boost::system::error_code ignored;
    if (resolver) resolver->cancel();
    if (connecting) connecting->cancel(ignored);
    if (active) active->abort(cutShortText());
}

RequestDeadline::~RequestDeadline() {
    state_->finished = true;
    state_->resolver = nullptr;
    state_->connecting = nullptr;
    state_->active = nullptr;
    // An expiry already queued still arrives without an error; finished makes it do nothing.
    timer_.cancel();
}

asio::awaitable<Result<tcp::socket>> dialTCP(asio::any_io_executor ex, const std::string& host, const std::string& port,
                                             RequestDeadline::State& d) {
    // For messages only: ::1 and 443 give [::1]:443.
    std::string addr = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
    boost::system::error_code ec;
    std::vector<tcp::endpoint> eps;
    auto ip = asio::ip::make_address(host, ec);
    uint16_t portNumber = 0;
    auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    // A port that is no number up to 65535, such as https, goes to the resolver even with a
    // literal address.
    if (!ec && perr == std::errc() && end == port.data() + port.size()) {
        eps.emplace_back(ip, portNumber);
    } else {
        tcp::resolver resolver(ex);
        d.resolver = &resolver;
        auto rs = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
        d.resolver = nullptr;
        if (d.cutShort) co_return fail(d.cutShortText());
        if (ec) co_return fail(strprintf("dial tcp: lookup %s: %s", host, ec.message()));
        for (const auto& e : rs) eps.push_back(e.endpoint());
    }
    tcp::socket sock(ex);
    for (const auto& ep : eps) {
        sock.close(ec);
        d.connecting = &sock;
        co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
        d.connecting = nullptr;
        // Checked first, as the connect may have succeeded just as the time ran out.
        if (d.cutShort) co_return fail(d.cutShortText());
        if (!ec) break;
    }
    if (ec || eps.empty()) {
        std::string why = ec == asio::error::connection_refused ? std::string("connection refused") : ec.message();
        co_return fail(strprintf("dial tcp %s: connect: %s", addr, why));
    }
    co_return std::move(sock);
}

}  // namespace tavro::net

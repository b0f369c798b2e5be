// One client exchange against a scripted peer: what the caller decides from
// its outcome (retry a kept connection that was closed, keep the connection
// for the next request) must come out of every way an answer can arrive.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "net/exchange.hpp"
#include "net/tlsconn.hpp"
#include "runco.hpp"

using namespace tavro;
using namespace tavro::net;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct Outcome {
    bool err = false;
    bool anyResponseByte = false;
    bool headDone = false;
    bool done = false;
    bool reusable = false;
    bool headArrived = false;
    int code = 0;
    std::string body;
    std::string errText;  // checked when the case names one
};

// The peer reads the request, then sends `pieces` with a pause before each,
// then closes its end (when `close`) or keeps it open.
Outcome runExchange(std::vector<std::string> pieces, bool close, bool headRequest) {
    return tavro::testing::runOwnContext([](std::vector<std::string> pieces, bool close, bool headRequest) -> asio::awaitable<Outcome> {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
        tcp::socket cs(ex);
        co_await cs.async_connect(acc.local_endpoint(), asio::use_awaitable);
        auto peer = std::make_shared<tcp::socket>(co_await acc.async_accept(asio::use_awaitable));
        auto script = [](std::shared_ptr<tcp::socket> s, std::vector<std::string> pieces, bool close) -> asio::awaitable<void> {
            char buf[4096];
            co_await s->async_read_some(asio::buffer(buf), asio::use_awaitable);
            asio::steady_timer pause(s->get_executor());
            for (const auto& p : pieces) {
                pause.expires_after(std::chrono::milliseconds(30));
                co_await pause.async_wait(asio::use_awaitable);
                co_await asio::async_write(*s, asio::buffer(p), asio::use_awaitable);
            }
            if (close) {
                s->close();
                co_return;
            }
            // Open until the client is done (the socket is closed then).
            boost::system::error_code ec;
            co_await s->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        };
        asio::co_spawn(ex, script(peer, std::move(pieces), close), asio::detached);

        TlsConn client(std::move(cs), nullptr, true);
        bool headArrived = false;
        // Every answer of the table is far below the bound but the ones past it.
        auto x = co_await exchange(client, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", headRequest, 64, &headArrived);
        peer->close();
        Outcome o;
        o.err = static_cast<bool>(x->err);
        if (x->err) o.errText = x->err.message();
        o.anyResponseByte = x->anyResponseByte;
        o.headDone = x->headDone;
        o.done = x->done;
        o.reusable = x->reusable;
        o.headArrived = headArrived;
        o.code = x->head.code;
        o.body = x->body;
        co_return o;
    }(std::move(pieces), close, headRequest));
}

}  // namespace

TEST(Exchange, OutcomeForEveryWayAnAnswerArrives) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        bool close;
        bool headRequest;
        Outcome want;
    };
    const std::vector<Case> cases = {
        {"whole answer, kept open", {ok}, false, false, {false, true, true, true, true, true, 200, "hello"}},
        {"answer in pieces, each after a wait",
         {"HTTP/1.1 200 OK\r\nCont", "ent-Length: 5\r\n\r\nhe", "llo"}, false, false,
         {false, true, true, true, true, true, 200, "hello"}},
        {"interim 100 skipped", {"HTTP/1.1 100 Continue\r\n\r\n", ok}, false, false,
         {false, true, true, true, true, true, 200, "hello"}},
        // A kept connection the peer had closed: nothing of an answer, so
        // the caller may send the request again on a new connection.
        {"closed before any byte", {}, true, false, {true, false, false, false, false, false, 0, ""}},
        {"closed during the body", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhel"}, true, false,
         {true, true, true, false, false, true, 200, "hel"}},
        {"closed during the head", {"HTTP/1.1 200 OK\r\nContent-"}, true, false,
         {true, true, false, false, false, false, 0, ""}},
        {"bytes beyond the answer: not reused", {ok + "HTTP/1.1 200 OK\r\n"}, false, false,
         {false, true, true, true, false, true, 200, "hello"}},
        {"body until the end of the stream", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it"}, true, false,
         {false, true, true, true, false, true, 200, "all of it"}},
        {"answer to HEAD has no body", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"}, false, true,
         {false, true, true, true, true, true, 200, ""}},
        // Past the bound: a failure at once, and the connection is not
        // kept (the rest of the body is still on its way).
        {"announced body past the bound", {"HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n"}, false, false,
         {true, true, true, false, false, true, 200, "", "answer larger than 64 bytes"}},
        {"endless chunks past the bound",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "20\r\n" + std::string(32, 'a') + "\r\n",
          "20\r\n" + std::string(32, 'b') + "\r\n", "20\r\n" + std::string(32, 'c') + "\r\n"},
         false, false, {true, true, true, false, false, true, 200, std::string(32, 'a') + std::string(32, 'b'),
                                       "answer larger than 64 bytes"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome got = runExchange(c.pieces, c.close, c.headRequest);
        EXPECT_EQ(got.err, c.want.err);
        EXPECT_EQ(got.anyResponseByte, c.want.anyResponseByte);
        EXPECT_EQ(got.headDone, c.want.headDone);
        EXPECT_EQ(got.done, c.want.done);
        EXPECT_EQ(got.reusable, c.want.reusable);
        EXPECT_EQ(got.headArrived, c.want.headArrived);
        EXPECT_EQ(got.code, c.want.code);
        EXPECT_EQ(got.body, c.want.body);
        if (!c.want.errText.empty()) EXPECT_EQ(got.errText, c.want.errText);
    }
}

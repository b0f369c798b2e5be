// TLS directly on the socket: failures of a connection stay with the
// connection.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "net/tlsconn.hpp"
#include "runco.hpp"

using namespace tavro;
using namespace tavro::net;
namespace asio = boost::asio;
using asio::ip::tcp;

using tavro::testing::runOwnContext;

// Writing to a peer that has closed its end must fail the write, not raise
// SIGPIPE (which would end the whole process, server included).
TEST(TlsConn, WriteToClosedPeerFailsWithoutEndingTheProcess) {
    SSL_CTX* serverCtx = newSelfSignedServerContext();
    auto st = runOwnContext([serverCtx]() -> asio::awaitable<Status> {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
        tcp::socket cs(ex);
        co_await cs.async_connect(acc.local_endpoint(), asio::use_awaitable);
        tcp::socket ss = co_await acc.async_accept(asio::use_awaitable);
        TlsConn client(std::move(cs), deviceClientContext(), true);
        auto server = std::make_unique<TlsConn>(std::move(ss), serverCtx, false);
        // Both handshakes progress on the one thread: run the server's in a
        // coroutine of its own.
        TlsConn* sp = server.get();
        auto serverHandshake = [sp]() -> asio::awaitable<void> { co_await sp->handshake(); };
        asio::co_spawn(ex, serverHandshake(), asio::detached);
        auto hs = co_await client.handshake();
        if (!hs) co_return hs;
        asio::steady_timer t(ex, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::use_awaitable);
        server.reset();  // the peer goes away
        std::string block(64 * 1024, 'x');
        for (int i = 0; i < 200; ++i) {
            auto w = co_await client.writeAll(block);
            if (!w) co_return w;
        }
        co_return Status{};
    }());
    SSL_CTX_free(serverCtx);
    ASSERT_FALSE(st) << "200 writes of 64 KiB to a closed peer all succeeded";
    EXPECT_FALSE(st.error().message().empty());
}

// TLS directly on the socket: failures of a connection stay with the
// connection.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <vector>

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

// A TLS session through another connection, as the server runs one with a
// device through a tunnel agent's held connection: over a plain or a TLS
// carrier, with bytes the agent read ahead handed over first, a transfer
// larger than the socket buffers both ways at once, an abort of a waiting
// read, and the end of the stream.
TEST(TlsConn, SessionThroughACarrier) {
    SSL_CTX* outerServerCtx = newSelfSignedServerContext();
    SSL_CTX* innerServerCtx = newSelfSignedServerContext();
    for (bool outerTLS : {false, true}) {
        SCOPED_TRACE(outerTLS ? "TLS carrier" : "plain carrier");
        auto st = runOwnContext([&]() -> asio::awaitable<Status> {
            using namespace asio::experimental::awaitable_operators;
            auto ex = co_await asio::this_coro::executor;
            tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
            tcp::socket cs(ex);
            co_await cs.async_connect(acc.local_endpoint(), asio::use_awaitable);
            tcp::socket ss = co_await acc.async_accept(asio::use_awaitable);
            // The outer connection: the agent dialled the server.
            auto atServer = std::make_unique<TlsConn>(std::move(ss), outerTLS ? outerServerCtx : nullptr, false);
            auto atAgent = std::make_unique<TlsConn>(std::move(cs), outerTLS ? deviceClientContext() : nullptr, true);
            auto [h1, h2] = co_await (atServer->handshake() && atAgent->handshake());
            if (!h1 || !h2) co_return fail("outer handshake: " + (h1 ? h2 : h1).error().message());

            // The server's client session to the device runs through the
            // carrier; the agent reads its first bytes before it hands them
            // on (here: to a server session through the agent's end).
            TlsConn client(std::move(atServer), "", deviceClientContext(), true);
            std::unique_ptr<TlsConn> device;
            auto agent = [&]() -> asio::awaitable<Status> {
                char first[3];
                auto n = co_await atAgent->readSome(first, sizeof first);
                if (!n || *n == 0) co_return fail("agent: no first bytes");
                if (static_cast<unsigned char>(first[0]) != 0x16) co_return fail("agent: not a TLS handshake record");
                device = std::make_unique<TlsConn>(std::move(atAgent), std::string(first, *n), innerServerCtx, false);
                co_return co_await device->handshake();
            };
            auto [c1, c2] = co_await (client.handshake() && agent());
            if (!c1 || !c2) co_return fail("inner handshake: " + (c1 ? c2 : c1).error().message());

            std::string up(3 << 20, '\0'), down(3 << 20, '\0');
            for (size_t i = 0; i < up.size(); ++i) {
                up[i] = char(i * 7 + i / 4096);
                down[i] = char(i * 13 + 1);
            }
            auto readAll = [](TlsConn& c, size_t n) -> asio::awaitable<Result<std::string>> {
                std::string got;
                std::vector<char> buf(50000);
                while (got.size() < n) {
                    auto r = co_await c.readSome(buf.data(), buf.size());
                    if (!r) co_return fail(r.error());
                    if (*r == 0) co_return fail("early end of stream");
                    got.append(buf.data(), *r);
                }
                co_return got;
            };
            auto [w1, w2, r1, r2] =
                co_await (client.writeAll(up) && device->writeAll(down) && readAll(*device, up.size()) && readAll(client, down.size()));
            if (!w1 || !w2) co_return fail("write: " + (w1 ? w2 : w1).error().message());
            if (!r1 || !r2) co_return fail("read: " + (r1 ? r2 : r1).error().message());
            if (*r1 != up || *r2 != down) co_return fail("the bytes changed on the way");

            // An aborted wait ends with the abort's text.
            auto stopper = [&]() -> asio::awaitable<void> {
                asio::steady_timer t(ex, std::chrono::milliseconds(50));
                co_await t.async_wait(asio::use_awaitable);
                device->abort("i/o timeout");
            };
            char c;
            auto aborted = co_await (device->readSome(&c, 1) && stopper());
            if (aborted || aborted.error().message() != "i/o timeout")
                co_return fail("abort: " + (aborted ? std::string("the read went on") : aborted.error().message()));

            // The device ends its side: the server's session sees the end.
            device->shutdownSend();
            auto end = co_await client.readSome(&c, 1);
            if (!end || *end != 0) co_return fail("no end of stream after the peer's close");
            co_return Status{};
        }());
        ASSERT_TRUE(st) << st.error().message();
    }
    SSL_CTX_free(outerServerCtx);
    SSL_CTX_free(innerServerCtx);
}

namespace {

// A client and a server SSL on a socket pair, driven by hand on one thread.
struct SslPair {
    SSL* client = nullptr;
    SSL* server = nullptr;
    int fds[2] = {-1, -1};
    SslPair(SSL_CTX* serverCtx, SSL_SESSION* resume) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) return;
        client = SSL_new(deviceClientContext());
        SSL_set_fd(client, fds[0]);
        SSL_set_connect_state(client);
        if (resume) SSL_set_session(client, resume);
        server = SSL_new(serverCtx);
        SSL_set_fd(server, fds[1]);
        SSL_set_accept_state(server);
    }
    ~SslPair() {
        SSL_free(client);
        SSL_free(server);
        if (fds[0] >= 0) ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
    }
    // Both handshakes, then one message from the server read by the client
    // (which reads the session tickets sent before it).
    bool run() {
        if (!client || !server) return false;
        bool c = false, s = false;
        for (int i = 0; i < 100 && !(c && s); ++i) {
            if (!c) {
                int r = SSL_do_handshake(client);
                if (r == 1) c = true;
                else if (int e = SSL_get_error(client, r); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
            }
            if (!s) {
                int r = SSL_do_handshake(server);
                if (r == 1) s = true;
                else if (int e = SSL_get_error(server, r); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
            }
        }
        size_t n = 0;
        if (!c || !s || SSL_write_ex(server, "hello", 5, &n) != 1) return false;
        char buf[16];
        for (int i = 0; i < 100; ++i) {
            int r = SSL_read_ex(client, buf, sizeof buf, &n);
            if (r == 1) return std::string(buf, n) == "hello";
            if (SSL_get_error(client, r) != SSL_ERROR_WANT_READ) return false;
        }
        return false;
    }
};

}  // namespace

// The kept copy of a session has no certificate but resumes as the whole
// session does, with TLS 1.3 and 1.2; a server that does not know it (a
// device restarted with a new certificate) gets a full handshake, and the
// connection then has that server's certificate.
TEST(TlsConn, SessionWithoutPeerResumes) {
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
        std::string certDER, otherDER;
        SSL_CTX* serverCtx = newSelfSignedServerContext(&certDER);
        SSL_CTX* otherCtx = newSelfSignedServerContext(&otherDER);
        SSL_CTX_set_max_proto_version(serverCtx, version);
        SSL_CTX_set_max_proto_version(otherCtx, version);

        SslPair first(serverCtx, nullptr);
        ASSERT_TRUE(first.run()) << sslErrorText("handshake");
        SSL_SESSION* whole = SSL_get_session(first.client);
        ASSERT_NE(SSL_SESSION_get0_peer(whole), nullptr);
        SSL_SESSION* copy = sessionWithoutPeer(whole);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(SSL_SESSION_get0_peer(copy), nullptr);
        EXPECT_TRUE(SSL_SESSION_is_resumable(copy));
        EXPECT_EQ(SSL_SESSION_get_protocol_version(copy), version);

        {
            SslPair resumed(serverCtx, copy);
            ASSERT_TRUE(resumed.run()) << sslErrorText("resumed handshake");
            EXPECT_TRUE(SSL_session_reused(resumed.client));
            EXPECT_EQ(SSL_version(resumed.client), version);
        }
        {
            SslPair other(otherCtx, copy);
            ASSERT_TRUE(other.run()) << sslErrorText("handshake with another server");
            EXPECT_FALSE(SSL_session_reused(other.client));
            X509* peer = SSL_get0_peer_certificate(other.client);
            ASSERT_NE(peer, nullptr);
            unsigned char* der = nullptr;
            int len = i2d_X509(peer, &der);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(std::max(len, 0))), otherDER);
            OPENSSL_free(der);
        }
        SSL_SESSION_free(copy);
        SSL_CTX_free(serverCtx);
        SSL_CTX_free(otherCtx);
    }
}

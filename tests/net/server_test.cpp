// The HTTP server on its own, over plain TCP and TLS, driven by a blocking
// client that writes exactly the bytes a case needs: pipelining, 100-continue,
// HTTP/1.0, the time-outs, the limits, answers that end the connection while
// the peer is still sending, and a stop with idle and stuck connections.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http.hpp"
#include "net/server.hpp"
#include "rawclient.hpp"
#include "selfsigned.hpp"

using namespace tavro;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

using Client = tavro::testing::RawClient;
using tavro::testing::bodyOf;

// A server on 127.0.0.1 with its own I/O thread. The handler echoes the
// method, target and body; "/big" answers 16 MiB; "/crlf" sets a header value
// with a line break in it; "/status/N" answers status N.
class TestServer {
public:
    explicit TestServer(bool tls, std::function<void(net::ServerOptions&)> tune = {}) {
        net::ServerOptions o;
        o.listenAddress = "127.0.0.1:0";
        if (tls) {
            static auto pem = tavro::testing::makeSelfSigned();
            o.tls = net::TLSSettings{pem.certPEM, pem.keyPEM, "1.2"};
        }
        o.logger = [this](std::string_view l) {
            std::lock_guard lk(mu_);
            log_.emplace_back(l);
        };
        if (tune) tune(o);
        auto s = net::Server::listen(io_.get_executor(), std::move(o), [this](net::Request& req, net::Response& res) -> asio::awaitable<void> {
            ++calls_;
            if (req.path == "/big") {
                res.body.assign(16u << 20, 'b');
            } else if (req.path == "/crlf") {
                res.headers.set("X-Value", "one\r\nInjected: yes");
            } else if (req.path.starts_with("/status/")) {
                res.status = std::stoi(req.path.substr(8));
            } else {
                res.body = req.method + " " + req.target + " " + req.body;
            }
            co_return;
        });
        if (!s) throw std::runtime_error(s.error().message());
        server_ = std::move(*s);
        served_ = asio::co_spawn(io_, server_->serve(), asio::use_future);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TestServer() {
        stop();
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }
    uint16_t port() const { return server_->port(); }
    // Stops the server; true when serve() ended within 10 s.
    bool stop() {
        server_->stop();
        if (!served_.valid()) return true;
        if (served_.wait_for(10s) != std::future_status::ready) return false;
        served_.get();
        return true;
    }
    int calls() const { return calls_; }
    std::vector<std::string> log() {
        std::lock_guard lk(mu_);
        return log_;
    }

private:
    asio::io_context io_;
    std::unique_ptr<net::Server> server_;
    std::future<Status> served_;
    std::thread thread_;
    std::atomic<int> calls_{0};
    std::mutex mu_;
    std::vector<std::string> log_;
};

class ServerTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(PlainAndTLS, ServerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

TEST_P(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
    TestServer s(GetParam());
    Client c(s.port(), GetParam());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
                       "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                       "POST /three HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    EXPECT_EQ(bodyOf(c.readResponse()), "GET /one ");
    EXPECT_EQ(bodyOf(c.readResponse()), "POST /two hello");
    std::string third = c.readResponse();
    EXPECT_TRUE(third.starts_with("HTTP/1.1 200 OK\r\n")) << third;
    EXPECT_NE(third.find("\r\nContent-Length: 17\r\n"), std::string::npos) << third;
    EXPECT_NE(third.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << third;
    EXPECT_NE(third.find("\r\nDate: "), std::string::npos) << third;
    EXPECT_EQ(third.find("Connection"), std::string::npos) << third;
    EXPECT_EQ(bodyOf(third), "POST /three abcde");
    // A large answer arrives whole on the same connection.
    ASSERT_TRUE(c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(bodyOf(c.readResponse()), std::string(16u << 20, 'b'));
}

TEST_P(ServerTest, ExpectContinueGetsAnInterimAnswerBeforeTheBody) {
    TestServer s(GetParam());
    Client c(s.port(), GetParam());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("PUT /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    EXPECT_EQ(c.readResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.send("data"));
    EXPECT_EQ(bodyOf(c.readResponse()), "PUT /x data");
}

TEST_P(ServerTest, HTTP10ClosesUnlessAskedToKeepAlive) {
    TestServer s(GetParam());
    {
        Client c(s.port(), GetParam());
        ASSERT_TRUE(c.send("GET /a HTTP/1.0\r\n\r\n"));
        std::string all = c.readToEnd();
        EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK\r\n")) << all;
        EXPECT_NE(all.find("\r\nConnection: close\r\n"), std::string::npos) << all;
        EXPECT_EQ(bodyOf(all), "GET /a ");
    }
    {
        Client c(s.port(), GetParam());
        ASSERT_TRUE(c.send("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
        std::string r = c.readResponse();
        EXPECT_NE(r.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << r;
        ASSERT_TRUE(c.send("GET /c HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
        EXPECT_EQ(bodyOf(c.readResponse()), "GET /c ");
    }
}

// Requests the server refuses before any handler runs; each answer ends the
// connection.
TEST_P(ServerTest, MalformedAndOversizedRequestsAreRefusedWithTheirStatus) {
    TestServer s(GetParam(), [](net::ServerOptions& o) {
        o.maxHeaderBytes = 4096;
        o.maxBodyBytes = 1000;
    });
    struct Case {
        std::string name;
        std::string request;
        std::string statusLine;
    } cases[] = {
        {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"unknown version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        // Methods are case-sensitive; no handler serves one HTTP does not define.
        {"lower-case method", "get / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
        {"made-up method", "FETCH / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
        {"header too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'h') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"claimed body too large", "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", "HTTP/1.1 413 Request Entity Too Large"},
        {"chunked body too large",
         "PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + std::string(1001, 'c') + "\r\n0\r\n\r\n",
         "HTTP/1.1 413 Request Entity Too Large"},
    };
    for (auto& c : cases) {
        Client cl(s.port(), GetParam());
        ASSERT_TRUE(cl.send(c.request)) << c.name;
        std::string all = cl.readToEnd();
        EXPECT_TRUE(all.starts_with(c.statusLine + "\r\n")) << c.name << ": " << all;
        EXPECT_NE(all.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
    }
    EXPECT_EQ(s.calls(), 0);
    // Exactly the limit is fine.
    Client cl(s.port(), GetParam());
    ASSERT_TRUE(cl.send("PUT /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'k')));
    EXPECT_EQ(bodyOf(cl.readResponse()), "PUT /ok " + std::string(1000, 'k'));
}

// Every status a handler may answer goes out with its standard reason
// phrase (a throttled log-in's 429 read "429 status code 429").
TEST_P(ServerTest, StatusLinesCarryTheStandardReasonPhrase) {
    TestServer s(GetParam());
    struct Case {
        int status;
        const char* line;
    } cases[] = {
        {200, "HTTP/1.1 200 OK"},           {403, "HTTP/1.1 403 Forbidden"},
        {409, "HTTP/1.1 409 Conflict"},     {422, "HTTP/1.1 422 Unprocessable Entity"},
        {429, "HTTP/1.1 429 Too Many Requests"}, {501, "HTTP/1.1 501 Not Implemented"},
        {503, "HTTP/1.1 503 Service Unavailable"},
    };
    for (const auto& c : cases) {
        Client cl(s.port(), GetParam());
        ASSERT_TRUE(cl.send("GET /status/" + std::to_string(c.status) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string r = cl.readResponse();
        EXPECT_TRUE(r.starts_with(std::string(c.line) + "\r\n")) << c.status << ": " << r;
    }
}

// How much body a request may send is decided from its head, before any of
// the body is read (here: only requests that say "X-Trusted" may send more
// than 100 bytes), and all bodies being received share one budget: a body
// that does not fit is refused with 503 while the others are served.
TEST_P(ServerTest, BodiesAreBoundByTheirHeadAndByOneBudget) {
    TestServer s(GetParam(), [](net::ServerOptions& o) {
        o.maxBodyBytes = 10000;
        o.bodyLimit = [](const net::Request& head) -> std::size_t { return head.headers.has("X-Trusted") ? 10000 : 100; };
        o.bodyBudget = 16384;
    });
    const std::string trusted = "PUT /t HTTP/1.1\r\nHost: x\r\nX-Trusted: yes\r\n";
    const std::string open = "PUT /o HTTP/1.1\r\nHost: x\r\n";
    struct Case {
        std::string name;
        std::string request;
        std::string statusLine;
        std::string body;
    } refused[] = {
        {"announced past the open bound", open + "Content-Length: 101\r\n\r\n", "HTTP/1.1 413 Request Entity Too Large",
         "413 Request Entity Too Large: request body larger than 100 bytes"},
        {"chunks past the open bound", open + "Transfer-Encoding: chunked\r\n\r\n65\r\n" + std::string(101, 'c') + "\r\n0\r\n\r\n",
         "HTTP/1.1 413 Request Entity Too Large", "413 Request Entity Too Large: request body larger than 100 bytes"},
        {"announced past the trusted bound", trusted + "Content-Length: 10001\r\n\r\n", "HTTP/1.1 413 Request Entity Too Large",
         "413 Request Entity Too Large: request body larger than 9.8 KiB"},
    };
    for (auto& c : refused) {
        Client cl(s.port(), GetParam());
        ASSERT_TRUE(cl.send(c.request)) << c.name;
        std::string all = cl.readToEnd();
        EXPECT_TRUE(all.starts_with(c.statusLine + "\r\n")) << c.name << ": " << all;
        EXPECT_EQ(bodyOf(all), c.body) << c.name;
    }
    EXPECT_EQ(s.calls(), 0);

    // A takes 10,000 bytes of the budget and sends its body slowly.
    Client a(s.port(), GetParam());
    ASSERT_TRUE(a.send(trusted + "Expect: 100-continue\r\nContent-Length: 10000\r\n\r\n"));
    EXPECT_EQ(a.readResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(a.send(std::string(5000, 'a')));
    {  // B does not fit beside it.
        Client b(s.port(), GetParam());
        ASSERT_TRUE(b.send(trusted + "Content-Length: 6400\r\n\r\n"));
        std::string r = b.readToEnd();
        EXPECT_TRUE(r.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << r;
        EXPECT_EQ(bodyOf(r), "503 Service Unavailable: request bodies being received exceed 16 KiB; try again later");
    }
    {  // A small body still fits.
        Client c(s.port(), GetParam());
        ASSERT_TRUE(c.send(open + "Content-Length: 5\r\n\r\nsmall"));
        EXPECT_EQ(bodyOf(c.readResponse()), "PUT /o small");
    }
    ASSERT_TRUE(a.send(std::string(5000, 'a')));
    EXPECT_EQ(bodyOf(a.readResponse()), "PUT /t " + std::string(10000, 'a'));
    // A is done: its share is back, and B's body fits now.
    Client b(s.port(), GetParam());
    ASSERT_TRUE(b.send(trusted + "Content-Length: 6400\r\n\r\n" + std::string(6400, 'b')));
    EXPECT_EQ(bodyOf(b.readResponse()), "PUT /t " + std::string(6400, 'b'));
}

// An answer that ends the connection while the client is still sending its
// body must reach the client, not be lost to a reset: the server stops
// sending and drops what still arrives for a while before it closes.
TEST_P(ServerTest, RefusalReachesAClientThatIsStillSending) {
    TestServer s(GetParam(), [](net::ServerOptions& o) { o.maxBodyBytes = 1000; });
    for (int round = 0; round < 3; ++round) {
        Client c(s.port(), GetParam());
        // The body follows the header at once: it is waiting unread at the
        // server when the answer goes out.
        // Clients that stop at a failed send never read the answer, so the
        // whole body must go out without a reset.
        std::string chunk(64 * 1024, 'z');
        int sent = c.send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000\r\n\r\n" + chunk) ? 1 : 0;
        for (int i = 0; i < 16 && sent == i + 1; ++i)
            if (c.send(chunk)) ++sent;
        EXPECT_EQ(sent, 17) << "round " << round;
        std::string r = c.readResponse();
        EXPECT_TRUE(r.starts_with("HTTP/1.1 413 ")) << "round " << round << ": '" << r << "'";
    }
}

TEST_P(ServerTest, HeaderValuesCannotStartNewLines) {
    TestServer s(GetParam());
    Client c(s.port(), GetParam());
    ASSERT_TRUE(c.send("GET /crlf HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string r = c.readResponse();
    EXPECT_NE(r.find("\r\nX-Value: one  Injected: yes\r\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("\r\nInjected:"), std::string::npos) << r;
}

TEST_P(ServerTest, IdleAndSlowConnectionsAreClosedAtTheirTimeouts) {
    TestServer s(GetParam(), [](net::ServerOptions& o) {
        o.idleTimeout = 200ms;
        o.readTimeout = 300ms;
    });
    {  // idle after one request
        Client c(s.port(), GetParam());
        ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_EQ(bodyOf(c.readResponse()), "GET /a ");
        EXPECT_TRUE(c.serverClosed());
    }
    {  // a header that never ends
        Client c(s.port(), GetParam());
        ASSERT_TRUE(c.send("GET /slow HTTP/1.1\r\nHost: x\r\n"));
        EXPECT_TRUE(c.serverClosed());
    }
    {  // a body that never comes
        Client c(s.port(), GetParam());
        ASSERT_TRUE(c.send("PUT /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
        EXPECT_TRUE(c.serverClosed());
    }
    if (GetParam()) {  // a TLS handshake that never starts
        Client raw(s.port(), false);
        EXPECT_TRUE(raw.serverClosed());
    }
    EXPECT_EQ(s.calls(), 1);
}

TEST_P(ServerTest, StopClosesIdleConnectionsAndDoesNotWaitForAStuckReader) {
    TestServer s(GetParam(), [](net::ServerOptions& o) { o.writeTimeout = 300ms; });
    Client idle(s.port(), GetParam());
    ASSERT_TRUE(idle.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(bodyOf(idle.readResponse()), "GET /a ");
    // This client asks for 16 MiB and never reads: the write stalls until its
    // time-out ends the connection.
    Client stuck(s.port(), GetParam());
    int small = 4096;
    setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(stuck.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    // A bare connection: over TLS its handshake never starts.
    Client bare(s.port(), false);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(s.stop());
    EXPECT_TRUE(idle.serverClosed());
    EXPECT_TRUE(bare.serverClosed());
}

TEST(ServerTLS, HandshakeFailuresAreLoggedButBareDisconnectsAreNot) {
    TestServer s(true);
    {
        Client plain(s.port(), false);
        ASSERT_TRUE(plain.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        plain.readToEnd();
    }
    { Client nothing(s.port(), false); }
    Client ok(s.port(), true);
    ASSERT_TRUE(ok.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(bodyOf(ok.readResponse()), "GET /after ");
    auto log = s.log();
    ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
    EXPECT_TRUE(log[0].starts_with("http: TLS handshake error from 127.0.0.1:")) << log[0];
}

}  // namespace

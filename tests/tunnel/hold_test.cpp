// The hold route and the device client through held connections: the route's
// answers, the take-over, the registry, and polls through the real agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "blockingconn.hpp"
#include "common/format.hpp"
#include "eventually.hpp"
#include "fakedb.hpp"
#include "harness.hpp"
#include "common/deviceid.hpp"
#include "monitor/controller.hpp"
#include "monitor/devicejson.hpp"
#include "monitor/devicerequest.hpp"
#include "monitor/discovery.hpp"
#include "monitor/httpclient.hpp"
#include "monitor/tunnelmanager.hpp"
#include "net/server.hpp"
#include "net/tlsconn.hpp"
#include "selfsigned.hpp"
#include "simserver.hpp"
#include "store/approval.hpp"
#include "spawn.hpp"
#include "tempdir.hpp"

using namespace tavro;
using namespace tavro::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

const std::string kRev = "REVERSE-DEVICE";
const std::string kDirect = "DIRECT-DEVICE";
const std::string kHold = "HTTP/1.1 200 OK let's go\r\n\r\n";

std::string holdRequest(const std::string& deviceID) {
    return "GET /api/v1/hold?deviceid=" + deviceID + " HTTP/1.1\r\nHost: tavro\r\n\r\n";
}

// The API with the hold route on a registry of its own; the database knows
// one device that uses reverse HTTP and one that does not. The route's
// other rules are tested with holds allowed without the device's
// certificate; the certificate's own test requires it.
struct HoldServer {
    std::shared_ptr<FakeDB> db = std::make_shared<FakeDB>();
    std::shared_ptr<monitor::TunnelManager> tunnels;
    std::unique_ptr<APIServer> srv;

    explicit HoldServer(bool tls = true, size_t limit = monitor::TunnelManager::kDefaultMaxHeld,
                        monitor::HoldOptions opts = {.withoutCertificate = true})
        : tunnels(std::make_shared<monitor::TunnelManager>(limit)) {
        for (auto [id, rev] : {std::pair{kRev, true}, {kDirect, false}, {"REV-2", true}, {"REV-3", true}}) {
            Device d;
            d.DeviceID = id;
            d.APIReverseHTTP = rev;
            db->devices[id] = d;
        }
        APIOptions o;
        o.db = db;
        o.holdHandler = monitor::reverseHTTPHold(tunnels, db, opts);
        srv = std::make_unique<APIServer>(std::move(o), tls);
        EXPECT_EQ(srv->startError, "");
    }
    // Held connections belong to the server's io_context: they go first.
    ~HoldServer() {
        srv->stop();
        for (auto& [id, d] : db->devices) tunnels->get(id);
    }
};

}  // namespace

// Every refusal is an ordinary plain-text answer; nothing is held and
// nothing is counted in the API's request metrics.
TEST(HoldRoute, RefusalsAreOrdinaryAnswers) {
    HoldServer s;
    struct Case {
        std::string method, target, contentType, body;
        int status;
        std::string text;
    } cases[] = {
        {"GET", "/api/v1/hold", "", "", 400, "expected deviceid"},
        {"GET", "/api/v1/hold?deviceid=", "", "", 400, "expected deviceid"},
        {"GET", "/api/v1/hold?other=x&deviceid", "", "", 400, "expected deviceid"},
        {"GET", "/api/v1/hold?deviceid=%zz", "", "", 500, "invalid URL escape \"%zz\""},
        {"GET", "/api/v1/hold?deviceid=REVERSE-DEVICE;x=1", "", "", 500, "invalid semicolon separator in query"},
        // Only devices set up for reverse HTTP are held.
        {"GET", "/api/v1/hold?deviceid=UNKNOWN", "", "", 400, "no device with this deviceid is set for reverse HTTP"},
        {"GET", "/api/v1/hold?deviceid=" + kDirect, "", "", 400, "no device with this deviceid is set for reverse HTTP"},
        // A form body comes before the query: its empty value is the first.
        {"POST", "/api/v1/hold?deviceid=" + kRev, "application/x-www-form-urlencoded", "deviceid=", 400, "expected deviceid"},
        {"POST", "/api/v1/hold", "application/x-www-form-urlencoded", "deviceid=%g", 500, "invalid URL escape \"%g\""},
        // Other bodies are not forms.
        {"POST", "/api/v1/hold", "application/json", "deviceid=" + kRev, 400, "expected deviceid"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
        HeaderList h;
        if (!c.contentType.empty()) h.push_back({"Content-Type", c.contentType});
        auto r = s.srv->req(c.method, c.target, h, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.text + "\n");
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    }
    EXPECT_EQ(s.tunnels->size(), 0u);
    auto metrics = s.srv->req("GET", "/metrics").body;
    EXPECT_EQ(metrics.find("service=\"hold\""), std::string::npos);
}

// A hold answers exactly the 28 bytes and then nothing; the connection
// stays open in the registry. A newer hold for the same device closes the
// older connection; past the registry's bound other devices get 503.
TEST(HoldRoute, HoldsOneConnectionPerDeviceWithinTheBound) {
    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "https" : "http");
        HoldServer s(tls, 2);
        BlockingConn first(s.srv->port(), tls);
        ASSERT_TRUE(first.ok());
        ASSERT_TRUE(first.write(holdRequest(kRev)));
        EXPECT_EQ(first.read(kHold.size()), kHold);
        EXPECT_TRUE(first.quietFor(300));  // no header, no body, no close
        EXPECT_TRUE(eventually([&] { return s.tunnels->size() == 1; }, 10s, 10ms));

        // A form body works as well, and replaces the first hold.
        BlockingConn second(s.srv->port(), tls);
        std::string body = "deviceid=" + kRev;
        ASSERT_TRUE(second.write("POST /api/v1/hold HTTP/1.1\r\nHost: tavro\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
        EXPECT_EQ(second.read(kHold.size()), kHold);
        EXPECT_TRUE(first.closedByPeer());
        EXPECT_EQ(s.tunnels->size(), 1u);

        BlockingConn other(s.srv->port(), tls);
        ASSERT_TRUE(other.write(holdRequest("REV-2")));
        EXPECT_EQ(other.read(kHold.size()), kHold);
        EXPECT_TRUE(eventually([&] { return s.tunnels->size() == 2; }, 10s, 10ms));

        // Full: a third device is refused, a held device may still renew.
        auto refused = s.srv->req("GET", "/api/v1/hold?deviceid=REV-3");
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(refused.body, "too many held connections\n");
        BlockingConn renewal(s.srv->port(), tls);
        ASSERT_TRUE(renewal.write(holdRequest("REV-2")));
        EXPECT_EQ(renewal.read(kHold.size()), kHold);
        EXPECT_TRUE(other.closedByPeer());
        EXPECT_EQ(s.tunnels->size(), 2u);
        EXPECT_TRUE(second.quietFor(50));
    }
}

// Whoever holds the connection gets the server's requests to the device,
// API key included: only an agent with the device's own certificate may
// hold it. A refusal leaves the held connection alone, and a poll takes the
// right one.
TEST(HoldRoute, OnlyTheDevicesCertificateHolds) {
    auto device = makeSelfSigned("device"), stranger = makeSelfSigned("stranger");
    std::string id = deviceIDFromCertificate(derOf(device.certPEM));
    std::string strangerID = deviceIDFromCertificate(derOf(stranger.certPEM));
    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "https" : "http");
        HoldServer s(tls, monitor::TunnelManager::kDefaultMaxHeld, {});
        s.db->put(Device{.DeviceID = id, .APIReverseHTTP = true});
        BlockingConn right(s.srv->port(), tls, &device);
        ASSERT_TRUE(right.write(holdRequest(id)));
        if (!tls) {
            // Plain HTTP carries no certificate at all.
            EXPECT_EQ(right.read(12), "HTTP/1.1 403");
            EXPECT_EQ(s.tunnels->size(), 0u);
            continue;
        }
        EXPECT_EQ(right.read(kHold.size()), kHold);
        EXPECT_TRUE(eventually([&] { return s.tunnels->size() == 1; }, 10s, 10ms));

        struct Case {
            const char* name;
            const CertPair* cert;
            std::string text;
        } cases[] = {
            {"no certificate", nullptr, "client certificate required for device " + id},
            {"another device's", &stranger, "certificate is for device " + strangerID + ", not " + id},
        };
        for (auto& c : cases) {
            SCOPED_TRACE(c.name);
            BlockingConn other(s.srv->port(), true, c.cert);
            ASSERT_TRUE(other.ok());
            ASSERT_TRUE(other.write(holdRequest(id) + "GET /api/v1/hold HTTP/1.1\r\nHost: tavro\r\nConnection: close\r\n\r\n"));
            std::string answer = other.readToEnd();
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
            EXPECT_NE(answer.find("\r\n\r\n" + c.text + "\n"), std::string::npos) << answer;
            // Still an ordinary HTTP connection: the next request is answered.
            EXPECT_NE(answer.find("expected deviceid\n"), std::string::npos) << answer;
        }
        // The connection a poll takes is the right agent's.
        EXPECT_TRUE(right.quietFor(50));
        auto held = s.tunnels->get(id);
        ASSERT_TRUE(held);
        held->close();
        EXPECT_TRUE(right.closedByPeer());
    }
}

// The API asks every client for a certificate; that must not cost clients
// without one (browsers) their session resumption: OpenSSL fails the
// handshake of a resumed session on a listener that verifies peers unless
// sessions carry a context.
TEST(HoldRoute, AskingForCertificatesKeepsSessionsResumable) {
    HoldServer s(true, monitor::TunnelManager::kDefaultMaxHeld, {});
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // Under TLS 1.2 the session is there right after the handshake.
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_SESSION* session = nullptr;
    for (int i = 0; i < 2; ++i) {
        BlockingConn tcp(s.srv->port(), false);
        ASSERT_TRUE(tcp.ok());
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, tcp.fd());
        if (session) SSL_set_session(ssl, session);
        ASSERT_EQ(SSL_connect(ssl), 1) << "handshake " << i;
        EXPECT_EQ(SSL_session_reused(ssl), i) << "handshake " << i;
        if (!session) session = SSL_get1_session(ssl);
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    SSL_SESSION_free(session);
    SSL_CTX_free(ctx);
}

// Connections held for devices that are deleted, switched to direct polling
// or waiting for approval are closed at the controller's next tick; each
// would keep a place of the bound, so that new devices were refused.
TEST(HoldRoute, ReleasedWhenTheDeviceNoLongerUsesReverseHTTP) {
    HoldServer s(true, 3);
    BlockingConn deleted(s.srv->port(), true), switched(s.srv->port(), true), pending(s.srv->port(), true),
        kept(s.srv->port(), true);
    std::pair<BlockingConn*, std::string> holds[] = {{&deleted, kRev}, {&switched, "REV-2"}, {&pending, "REV-3"}};
    for (auto& [conn, id] : holds) {
        ASSERT_TRUE(conn->write(holdRequest(id)));
        EXPECT_EQ(conn->read(kHold.size()), kHold);
    }
    ASSERT_TRUE(eventually([&] { return s.tunnels->size() == 3; }, 10s, 10ms));
    s.db->put(Device{.DeviceID = "REV-4", .APIReverseHTTP = true});
    EXPECT_EQ(s.srv->req("GET", "/api/v1/hold?deviceid=REV-4").status, 503);

    s.db->erase(kRev);
    s.db->put(Device{.DeviceID = "REV-2"});
    ASSERT_TRUE(s.db->SetDeviceTag("REV-3", kPendingApprovalTag));
    auto controller = std::make_shared<monitor::DeviceController>(s.db);
    controller->checkInterval = 30ms;
    controller->releaseTunnelsIn(s.tunnels);
    asio::io_context io;
    asio::co_spawn(io, controller->Serve(), asio::detached);
    std::thread t([&] { io.run(); });
    for (auto& [conn, id] : holds) EXPECT_TRUE(conn->closedByPeer()) << id;
    EXPECT_TRUE(eventually([&] { return s.tunnels->size() == 0; }, 10s, 10ms));
    // Room again for a device that uses reverse HTTP; its hold stays.
    ASSERT_TRUE(kept.write(holdRequest("REV-4")));
    EXPECT_EQ(kept.read(kHold.size()), kHold);
    EXPECT_TRUE(kept.quietFor(300));
    EXPECT_EQ(s.tunnels->size(), 1u);
    controller->Stop();
    t.join();
}

// Once taken over, the connection is the registry's: the server's read and
// idle time-outs no longer apply and the server reads nothing more from it.
TEST(HoldRoute, NoTimeOutsAfterTheTakeOver) {
    auto db = std::make_shared<FakeDB>();
    Device d;
    d.DeviceID = kRev;
    d.APIReverseHTTP = true;
    db->devices[kRev] = d;
    auto tunnels = std::make_shared<monitor::TunnelManager>();
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    net::ServerOptions so;
    so.listenAddress = "127.0.0.1:0";
    so.readTimeout = so.idleTimeout = so.writeTimeout = 150ms;
    auto srv = net::Server::listen(io.get_executor(), so, monitor::reverseHTTPHold(tunnels, db, {.withoutCertificate = true}));
    ASSERT_TRUE(srv) << srv.error().message();
    asio::co_spawn(io, (*srv)->serve(), asio::detached);
    std::thread t([&] { io.run(); });

    BlockingConn idle(uint16_t((*srv)->port()), false);  // an ordinary idle connection, for comparison
    BlockingConn agent(uint16_t((*srv)->port()), false);
    ASSERT_TRUE(agent.write(holdRequest(kRev)));
    EXPECT_EQ(agent.read(kHold.size()), kHold);
    EXPECT_TRUE(idle.closedByPeer(2000));  // the idle time-out passed
    EXPECT_TRUE(agent.quietFor(500));      // well past every time-out
    ASSERT_TRUE(agent.write("\x16 after the time-outs"));
    auto held = tunnels->get(kRev);
    ASSERT_TRUE(held);
    auto got = asio::co_spawn(
                   io,
                   [held]() -> asio::awaitable<std::string> {
                       std::string all;
                       char buf[64];
                       while (all.size() < 21) {
                           auto n = co_await held->readSome(buf, sizeof buf);
                           if (!n) break;
                           all.append(buf, *n);
                       }
                       co_return all;
                   },
                   asio::use_future)
                   .get();
    EXPECT_EQ(got, "\x16 after the time-outs");
    held->close();
    EXPECT_TRUE(agent.closedByPeer());
    (*srv)->stop();
    work.reset();
    t.join();
}

namespace {

struct SimThread {
    asio::io_context io{1};
    devicesim::SimServer sim;
    uint16_t port = 0;
    std::thread thread;
    explicit SimThread(int devices) : sim(io, [&] {
        devicesim::SimOptions o;
        o.devices = devices;
        o.eventInterval = 0ms;
        o.eventTimeout = 300ms;
        return o;
    }()) {
        port = sim.listen("127.0.0.1", 0);
        thread = std::thread([this] { io.run(); });
    }
    ~SimThread() {
        sim.stop();
        io.stop();
        thread.join();
    }
};

struct Agent {
    pid_t pid = -1;
    std::string log;
    Agent(const std::string& dir, std::vector<std::string> args) : log(dir + "/agent-" + std::to_string(counter()++) + ".log") {
        // No Syncthing home of the machine's user: the agents show no
        // device certificate unless a test gives them one.
        pid = spawnProcess(TAVROTUNNELSRV_BINARY, std::move(args),
                           {.dropEnv = {"TAVROTUNNELSRV_", "STHOMEDIR=", "XDG_STATE_HOME=", "XDG_CONFIG_HOME="},
                            .addEnv = {"HOME=" + dir},
                            .out = log});
    }
    ~Agent() { stop(); }
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    std::string output() const {
        std::ifstream f(log);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    static int& counter() {
        static int n = 0;
        return n;
    }
};

// One status poll, run on `io` (pooled connections stay bound to it).
Result<DeviceStatus> pollStatus(asio::io_context& io, monitor::HttpClient& client, const Device& d) {
    io.restart();
    auto f = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<Result<DeviceStatus>> {
            DeviceStatus st;
            auto r = co_await monitor::deviceRequest(client, d, "GET", "/rest/system/status", std::nullopt, monitor::decodeInto(st));
            if (!r) co_return fail(r.error());
            co_return st;
        },
        asio::use_future);
    io.run();
    return f.get();
}

}  // namespace

// The device client polls through the real agent's connection, held at the
// API over HTTPS: its TLS session with the device runs inside the agent's
// TLS connection. The device's identity is checked as for any device, and
// an agent that stops leaves the device unreachable.
TEST(HoldRoute, PollsRunThroughTheAgentsConnection) {
    TempDir dir("tavro-hold-");
    SimThread sim(2);
    HoldServer s;
    auto devs = sim.sim.devices();
    const auto& dev0 = devs.at(0);
    const auto& dev1 = devs.at(1);
    Device a;
    a.DeviceID = dev0.deviceID;
    a.APIKey = dev0.apiKey;
    a.APIPort = sim.port;
    a.APIReverseHTTP = true;
    a.APIAddress = monitor::kReverseHTTPAddress;
    Device impostor = a;  // held for a, but the device behind it answers as another
    impostor.DeviceID = "IMPOSTOR";
    impostor.APIKey = dev1.apiKey;
    s.db->devices[a.DeviceID] = a;
    s.db->devices[impostor.DeviceID] = impostor;

    asio::io_context io;
    auto client = monitor::newReadallHTTPClient(monitor::Transport{net::deviceClientContext(), s.tunnels}, 10s);
    std::string tavro = "127.0.0.1:" + std::to_string(s.srv->port());
    std::string device = "127.0.0.1:" + std::to_string(sim.port);
    {
        Agent agent(dir.path(), {"--syncthing-device", a.DeviceID, "--syncthing-addr", device, "--tavro-addr", tavro,
                                 "--tavro-tls-insecure", "--debug"});
        Agent other(dir.path(), {"--syncthing-device", impostor.DeviceID, "--syncthing-addr", device, "--tavro-addr", tavro,
                                 "--tavro-tls-insecure"});
        ASSERT_TRUE(eventually([&] { return s.tunnels->size() == 2; }, 10s, 10ms)) << agent.output() << other.output();
        for (int i = 0; i < 3; ++i) {
            auto st = pollStatus(io, *client, a);
            ASSERT_TRUE(st) << st.error().message() << "\n" << agent.output();
            EXPECT_EQ(st->Device, a.DeviceID);
        }
        auto wrong = pollStatus(io, *client, impostor);
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().message(), "performing request: unexpected device ID: " + dev1.deviceID);
        // The agent has a new connection waiting after each one taken.
        EXPECT_TRUE(eventually([&] { return s.tunnels->size() == 2; }, 10s, 10ms));
        std::string out = agent.output();
        EXPECT_NE(out.find("Connected to Syncthing"), std::string::npos) << out;
        EXPECT_NE(out.find("Tunnel activated"), std::string::npos) << out;
    }
    // Both agents stopped: once the client's idle connection and the dead
    // held one are gone, there is nothing to poll through.
    Result<DeviceStatus> st;
    ASSERT_TRUE(eventually(
        [&] {
            st = pollStatus(io, *client, a);
            return !st && st.error().is(monitor::errNoReverseConnection);
        },
        20s))
        << (st ? "polled" : st.error().message());
}

// Two agents for one device take the hold from each other. Each reconnected
// at once, some 200 times a second (a TLS handshake each over HTTPS); now
// each backs off after losing its hold: a handful of holds each in 6 s.
TEST(HoldRoute, TwoAgentsForOneDeviceBackOff) {
    TempDir dir("tavro-hold-");
    HoldServer s(false);
    std::vector<std::string> args = {"--syncthing-device", "REV-2", "--tavro-addr", "127.0.0.1:" + std::to_string(s.srv->port()),
                                     "--debug"};
    Agent a(dir.path(), args), b(dir.path(), args);
    std::this_thread::sleep_for(6s);
    a.stop();
    b.stop();
    auto count = [](const std::string& out, const std::string& what) {
        size_t n = 0;
        for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
        return n;
    };
    std::string held = "Registered Syncthing REV-2 with Tavro";
    size_t ha = count(a.output(), held), hb = count(b.output(), held);
    EXPECT_GE(ha + hb, 3u) << a.output() << b.output();
    EXPECT_LE(ha, 5u) << a.output();
    EXPECT_LE(hb, 5u) << b.output();
    // Nor does either spin while it waits: its loop wakes for a report, a
    // try or after 2 s (each wake is one debug line).
    EXPECT_LE(count(a.output(), "Tunnels: "), 25u) << a.output();
    EXPECT_LE(count(b.output(), "Tunnels: "), 25u) << b.output();
}

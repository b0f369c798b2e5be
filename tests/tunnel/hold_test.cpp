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
#include "monitor/devicejson.hpp"
#include "monitor/devicerequest.hpp"
#include "monitor/discovery.hpp"
#include "monitor/httpclient.hpp"
#include "monitor/tunnelmanager.hpp"
#include "net/server.hpp"
#include "net/tlsconn.hpp"
#include "simserver.hpp"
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
// one device that uses reverse HTTP and one that does not.
struct HoldServer {
    std::shared_ptr<FakeDB> db = std::make_shared<FakeDB>();
    std::shared_ptr<monitor::TunnelManager> tunnels;
    std::unique_ptr<APIServer> srv;

    explicit HoldServer(bool tls = true, size_t limit = monitor::TunnelManager::kDefaultMaxHeld)
        : tunnels(std::make_shared<monitor::TunnelManager>(limit)) {
        for (auto [id, rev] : {std::pair{kRev, true}, {kDirect, false}, {"REV-2", true}, {"REV-3", true}}) {
            Device d;
            d.DeviceID = id;
            d.APIReverseHTTP = rev;
            db->devices[id] = d;
        }
        APIOptions o;
        o.db = db;
        o.holdHandler = monitor::reverseHTTPHold(tunnels, db);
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
    auto srv = net::Server::listen(io.get_executor(), so, monitor::reverseHTTPHold(tunnels, db));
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
        pid = spawnProcess(TAVROTUNNELSRV_BINARY, std::move(args), {.dropEnv = {"TAVROTUNNELSRV_"}, .out = log});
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

// The device client stack against the device simulator on loopback.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json.hpp"
#include "monitor/devicejson.hpp"
#include "monitor/devicerequest.hpp"
#include "monitor/httpclient.hpp"
#include "monitor/mmetrics.hpp"
#include "monitor/tunnelmanager.hpp"
#include "testutil.hpp"

using namespace tavro;
using namespace tavro::monitor;
using tavro::testing::heldConnection;
using tavro::testing::LogCapture;
using tavro::testing::runCo;
using tavro::testing::testTransport;
using tavro::testing::SimRunner;
namespace asio = boost::asio;

namespace {

devicesim::SimOptions simOpts(int n) {
    devicesim::SimOptions o;
    o.devices = n;
    o.eventInterval = std::chrono::milliseconds(0);
    o.eventTimeout = std::chrono::milliseconds(300);
    return o;
}

struct StatusCall {
    Status st;
    DeviceStatus status;
};

// With `fromStrand` the caller runs on a strand, as the pollers do, and the
// request runs on that strand instead of one of its own.
StatusCall getStatus(HttpClient& c, const Device& d, std::string path = "/rest/system/status", bool fromStrand = false) {
    return runCo([&]() -> asio::awaitable<StatusCall> {
        auto call = [&]() -> asio::awaitable<StatusCall> {
            StatusCall r;
            r.st = co_await deviceRequest(c, d, "GET", path, std::nullopt,
                                          decodeInto(r.status));
            co_return r;
        };
        if (!fromStrand) co_return co_await call();
        auto ex = co_await asio::this_coro::executor;
        auto onStrand = asio::co_spawn(asio::make_strand(ex), call(), asio::use_awaitable);
        co_return co_await std::move(onStrand);
    }());
}

}  // namespace

TEST(DeviceClient, IdentityStatusAndTransportErrors) {
    SimRunner sim(simOpts(2));
    auto client = newReadallHTTPClient(testTransport(), std::chrono::seconds(5));
    Device d = sim.device(0);

    // A healthy device: body decoded, worker metric with code 200.
    double ok0 = metrics::value("tavro_worker_requests_total", {"GET", "200"});
    auto r = getStatus(*client, d);
    ASSERT_TRUE(r.st) << r.st.error().message();
    EXPECT_EQ(r.status.Device, d.DeviceID);
    EXPECT_GT(r.status.GoRoutines, 0);
    EXPECT_EQ(metrics::value("tavro_worker_requests_total", {"GET", "200"}), ok0 + 1);

    // Another device's ID in the header: refused before decoding, no metric.
    sim.sim.setBehaviour(sim.key(0), {.wrongID = true});
    double before = metrics::value("tavro_worker_requests_total", {"GET", "200"});
    r = getStatus(*client, d);
    ASSERT_FALSE(r.st);
    std::string impostor = sim.sim.deviceID(sim.key(0) + "-impostor");
    EXPECT_EQ(r.st.error().message(), "performing request: unexpected device ID: " + impostor);
    EXPECT_EQ(r.status.Device, "");
    EXPECT_EQ(metrics::value("tavro_worker_requests_total", {"GET", "200"}), before);
    sim.sim.setBehaviour(sim.key(0), {});

    // No header at all ("/sim/devices" answers without one).
    r = getStatus(*client, d, "/sim/devices");
    ASSERT_FALSE(r.st);
    EXPECT_EQ(r.st.error().message(), "performing request: unexpected device ID: ");

    // A wrong API key: 403 as an httpError, counted with its code.
    Device bad = d;
    bad.APIKey = "not-a-key";
    double forb = metrics::value("tavro_worker_requests_total", {"GET", "403"});
    r = getStatus(*client, bad);
    ASSERT_FALSE(r.st);
    EXPECT_EQ(r.st.error().message(), "performing request: 403 Forbidden");
    EXPECT_EQ(httpErrorCode(r.st.error()), 403);
    EXPECT_EQ(metrics::value("tavro_worker_requests_total", {"GET", "403"}), forb + 1);

    // A body that is not the record: unmarshalling error.
    r = getStatus(*client, d, "/rest/events?since=0");
    ASSERT_FALSE(r.st);
    EXPECT_TRUE(r.st.error().message().starts_with("unmarshalling response: ")) << r.st.error().message();

    // No address: the URL has no host; a transport error counted as reqError.
    Device none = d;
    none.APIAddress = "";
    double reqErr = metrics::value("tavro_worker_requests_total", {"GET", "reqError"});
    r = getStatus(*client, none);
    ASSERT_FALSE(r.st);
    EXPECT_EQ(r.st.error().message(), "performing request: Get \"https:///rest/system/status\": http: no Host in request URL");
    EXPECT_EQ(metrics::value("tavro_worker_requests_total", {"GET", "reqError"}), reqErr + 1);

    // Nothing listening: a dial error.
    Device closed = d;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed.APIPort = a.local_endpoint().port();
    }
    double dialErr = metrics::value("tavro_client_dials_total", {"error"});
    r = getStatus(*client, closed);
    ASSERT_FALSE(r.st);
    EXPECT_NE(r.st.error().message().find("connect: connection refused"), std::string::npos) << r.st.error().message();
    EXPECT_EQ(metrics::value("tavro_client_dials_total", {"error"}), dialErr + 1);

    // An invalid method cannot make a request.
    auto st = runCo([&]() -> asio::awaitable<Status> { co_return co_await deviceRequest(*client, d, "BAD METHOD", "/", std::nullopt); }());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("creating request: ")) << st.error().message();
}

// A device that answers more than its route may: the request fails with
// the bound in its error, counted as a read error, and the client goes on
// serving that device and the others. Each route has its own bound.
TEST(DeviceClient, AnswersPastTheirRouteBoundAreRefused) {
    SimRunner sim(simOpts(2));
    auto client = newReadallHTTPClient(testTransport(), std::chrono::seconds(5));
    auto request = [&](const Device& d, const std::string& path) {
        return runCo([&]() -> asio::awaitable<Status> { co_return co_await deviceRequest(*client, d, "GET", path, std::nullopt); }());
    };
    struct Case {
        std::string path;
        size_t padTo;
        std::string error;  // empty: answered
    };
    const size_t KiB = 1024, MiB = 1024 * KiB;
    for (const Case& c : std::vector<Case>{
             {"/rest/system/version", 64 * KiB, ""},
             {"/rest/system/version", 64 * KiB + 1, "performing request: answer larger than 64 KiB"},
             {"/rest/system/status", 1 * MiB + 1, "performing request: answer larger than 1 MiB"},
             {"/rest/system/connections", 3 * MiB, ""},
             {"/rest/system/connections", 4 * MiB + 1, "performing request: answer larger than 4 MiB"},
             {"/rest/system/config", 8 * MiB, ""},
             {"/rest/system/config", 16 * MiB + 1, "performing request: answer larger than 16 MiB"},
         }) {
        SCOPED_TRACE(c.path + " padded to " + std::to_string(c.padTo));
        sim.sim.setBehaviour(sim.key(0), {.padTo = c.padTo});
        double readErr = metrics::value("tavro_worker_requests_total", {"GET", "readError"});
        auto st = request(sim.device(0), c.path);
        if (c.error.empty()) {
            EXPECT_TRUE(st) << st.error().message();
            continue;
        }
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.error);
        EXPECT_EQ(metrics::value("tavro_worker_requests_total", {"GET", "readError"}), readErr + 1);
        // The other device is served meanwhile, and so is this one once it
        // answers within bounds again.
        auto other = getStatus(*client, sim.device(1));
        ASSERT_TRUE(other.st) << other.st.error().message();
        EXPECT_EQ(other.status.Device, sim.id(1));
        sim.sim.setBehaviour(sim.key(0), {});
        EXPECT_TRUE(getStatus(*client, sim.device(0)).st);
    }
}

// Events are decoded one by one from the answer's text: the elements must
// be cut exactly where they end, whatever their strings hold, and what is
// not a well-formed array fails as a whole.
TEST(DeviceJSON, EventsAreDecodedOneByOne) {
    struct Case {
        std::string name;
        std::string json;
        std::vector<std::string> want;  // "id type data | data as sent" of each event
        bool ok = true;
    };
    for (const Case& c : std::vector<Case>{
             {"empty", " [ ] ", {}},
             {"two, spaced", "\n[ {\"id\":1,\"type\":\"A\",\"data\":{\"x\":[1,2]}} ,\n{\"id\":2,\"type\":\"B\"} ]\n",
              {"1 A {\"x\":[1,2]} | {\"x\":[1,2]}", "2 B null | "}},
             {"brackets, commas and quotes in strings",
              R"([{"id":3,"type":"C","data":{"path":"a],\"b\",}[{","n":"\\"}},{"id":4,"type":"D","data":"]"}])",
              {R"(3 C {"n":"\\","path":"a],\"b\",}[{"} | {"path":"a],\"b\",}[{","n":"\\"})", R"(4 D "]" | "]")"}},
             {"not an array", R"({"id":1})", {}, false},
             {"an element of the wrong type", R"([{"id":1},2])", {}, false},
             {"a field of the wrong type", R"([{"id":"1"}])", {}, false},
             {"unclosed", R"([{"id":1,"data":{"a":[}])", {}, false},
             {"trailing text", R"([{"id":1}] x)", {}, false},
         }) {
        SCOPED_TRACE(c.name);
        std::vector<DeviceEvent> got;
        auto st = decodeEvents(c.json, got);
        ASSERT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().message());
        if (!c.ok) continue;
        std::vector<std::string> seen;
        for (auto& e : got)
            seen.push_back(std::to_string(e.ID) + " " + e.Type + " " + toJSON(e.Data).value_or("?") + " | " + e.DataText);
        EXPECT_EQ(seen, c.want);
    }
}

TEST(DeviceClient, TimeLimitCoversSilentDevice) {
    SimRunner sim(simOpts(1));
    sim.sim.setBehaviour(sim.key(0), {.silent = true});
    auto client = newReadallHTTPClient(testTransport(), std::chrono::milliseconds(300));
    for (bool fromStrand : {false, true}) {
        double reqErr = metrics::value("tavro_worker_requests_total", {"GET", "reqError"});
        auto r = getStatus(*client, sim.device(0), "/rest/system/status", fromStrand);
        ASSERT_FALSE(r.st) << fromStrand;
        EXPECT_NE(r.st.error().message().find("context deadline exceeded (Client.Timeout exceeded while awaiting headers)"), std::string::npos)
            << r.st.error().message();
        EXPECT_EQ(metrics::value("tavro_worker_requests_total", {"GET", "reqError"}), reqErr + 1) << fromStrand;
        // Answered again, on the same path: the deadline left nothing behind.
        sim.sim.setBehaviour(sim.key(0), {});
        EXPECT_TRUE(getStatus(*client, sim.device(0), "/rest/system/status", fromStrand).st) << fromStrand;
        sim.sim.setBehaviour(sim.key(0), {.silent = true});
    }
}

TEST(DeviceClient, KeepsConnectionsAliveAndCountsBytes) {
    SimRunner sim(simOpts(2));
    auto client = newReadallHTTPClient(testTransport(), std::chrono::seconds(5));
    double dials = metrics::value("tavro_client_dials_total", {"success"});
    double open = metrics::value("tavro_client_open_connections", {});
    double in = metrics::value("tavro_client_bytes_in_total", {});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(getStatus(*client, sim.device(0)).st);
    // Same address: the first connection made a full handshake and is closed
    // after its answer (see DeviceClient.FullHandshakeMakesWayForAResumedConnection);
    // the second resumed its session and served the last two requests.
    EXPECT_EQ(metrics::value("tavro_client_dials_total", {"success"}), dials + 2);
    EXPECT_EQ(metrics::value("tavro_client_open_connections", {}), open + 1);
    EXPECT_EQ(idleConnections(*client), 1u);
    EXPECT_GT(metrics::value("tavro_client_bytes_in_total", {}), in + 3 * 500);  // three status bodies and TLS
    client.reset();
    EXPECT_EQ(metrics::value("tavro_client_open_connections", {}), open);

    // A connection the peer closed while idle is not reused: a new dial.
    auto c2 = newReadallHTTPClient(testTransport(), std::chrono::seconds(5));
    ASSERT_TRUE(getStatus(*c2, sim.device(1)).st);
    sim.sim.stop();  // closes every connection of the simulator
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto r = getStatus(*c2, sim.device(1));
    EXPECT_FALSE(r.st);
}

// A connection left idle longer than the idle time-out is closed; the next
// request dials again and resumes the TLS session of that address, while
// requests in quick succession share one connection.
TEST(DeviceClient, ClosesLongIdleConnectionsAndResumesTheSession) {
    SimRunner sim(simOpts(1));
    auto client = newReadallHTTPClient(testTransport(), std::chrono::seconds(5), std::chrono::milliseconds(200));
    double dials = metrics::value("tavro_client_dials_total", {"success"});
    double open = metrics::value("tavro_client_open_connections", {});
    auto before = sim.sim.stats(false);
    // The first connection (a full handshake) is closed after its answer;
    // the second resumes and serves the next two requests.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(getStatus(*client, sim.device(0)).st);
    EXPECT_EQ(metrics::value("tavro_client_dials_total", {"success"}), dials + 2);
    EXPECT_EQ(idleConnections(*client), 1u);

    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(idleConnections(*client), 0u);
    EXPECT_EQ(metrics::value("tavro_client_open_connections", {}), open);
    ASSERT_TRUE(getStatus(*client, sim.device(0)).st);
    EXPECT_EQ(metrics::value("tavro_client_dials_total", {"success"}), dials + 3);
    auto after = sim.sim.stats(false);
    EXPECT_EQ(after.handshakes - before.handshakes, 3u);
    EXPECT_EQ(after.resumed - before.resumed, 2u);  // the second and third connections
}

// Clients of one transport resume the session either of them made (as the
// status client resumes the one of the held event connection); clients of
// transports without a common store do not.
TEST(DeviceClient, SessionsAreSharedThroughTheTransportsStore) {
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared store" : "a store each");
        SimRunner sim(simOpts(1));
        Transport t1 = testTransport(), t2 = testTransport();
        if (shared) t1.sessions = t2.sessions = newSessionStore();
        auto first = newReadallHTTPClient(t1, std::chrono::seconds(5));
        auto second = newReadallHTTPClient(t2, std::chrono::seconds(5));
        ASSERT_TRUE(getStatus(*first, sim.device(0)).st);
        ASSERT_TRUE(getStatus(*second, sim.device(0)).st);
        auto s = sim.sim.stats(false);
        EXPECT_EQ(s.handshakes, 2u);
        EXPECT_EQ(s.resumed, shared ? 1u : 0u);
    }
}

// The connection that made a full handshake holds the device's decoded
// certificate; it is closed after its answer and the next request resumes
// the kept session (which has no certificate). So after a device restarts
// (new certificate and tickets: the offered session is refused), one
// request is made on a full handshake and the rest on a resumed one, and
// the device's ID is still checked on it. A device that resumes no session
// keeps its one connection: no handshake per request.
TEST(DeviceClient, FullHandshakeMakesWayForAResumedConnection) {
    struct Case {
        const char* name;
        bool resumption;
        uint64_t handshakes, resumed;  // for three requests
    };
    for (const Case& c : {Case{"resumes", true, 2, 1}, Case{"resumes nothing", false, 1, 0}}) {
        SCOPED_TRACE(c.name);
        auto opts = simOpts(1);
        opts.resumption = c.resumption;
        auto client = newReadallHTTPClient(testTransport(), std::chrono::seconds(5));
        uint16_t port = 0;
        {
            SimRunner sim(opts);
            port = sim.port;
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(getStatus(*client, sim.device(0)).st);
            auto s = sim.sim.stats(false);
            EXPECT_EQ(s.handshakes, c.handshakes);
            EXPECT_EQ(s.resumed, c.resumed);
            EXPECT_EQ(idleConnections(*client), 1u);
        }
        // Restarted on the same address with a new certificate.
        SimRunner sim(opts, port);
        ASSERT_EQ(sim.port, port);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(getStatus(*client, sim.device(0)).st);
        auto s = sim.sim.stats(false);
        EXPECT_EQ(s.handshakes, c.handshakes);
        EXPECT_EQ(s.resumed, c.resumed);
        sim.sim.setBehaviour(sim.key(0), {.wrongID = true});
        auto r = getStatus(*client, sim.device(0));
        ASSERT_FALSE(r.st);
        EXPECT_NE(r.st.error().message().find("unexpected device ID"), std::string::npos) << r.st.error().message();
        EXPECT_EQ(sim.sim.stats(false).handshakes, c.handshakes);  // on the kept connection
    }
}

// The event client keeps the session of its held connection as the
// device's kept session; when that connection ends without a TLS shutdown
// (its client stopped), the session can still be resumed.
TEST(DeviceClient, HeldConnectionsSessionStaysResumable) {
    SimRunner sim(simOpts(1));
    Transport t = testTransport();
    t.sessions = newSessionStore();
    {
        auto events = newReadallHTTPClient(t, std::chrono::seconds(5), kDefaultIdleTimeout, true);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(getStatus(*events, sim.device(0)).st);
        EXPECT_EQ(idleConnections(*events), 1u);
    }
    auto status = newReadallHTTPClient(t, std::chrono::seconds(5));
    ASSERT_TRUE(getStatus(*status, sim.device(0)).st);
    auto s = sim.sim.stats(false);
    EXPECT_EQ(s.handshakes, 3u);
    EXPECT_EQ(s.resumed, 2u);
}

// A request without keep-alive closes its connection after the answer
// (the last read of a status poll) and still keeps the session it made.
TEST(DeviceClient, RequestWithoutKeepAliveClosesItsConnection) {
    SimRunner sim(simOpts(1));
    auto client = newReadallHTTPClient(testTransport(), std::chrono::seconds(5));
    auto once = [&](bool keepAlive) {
        return runCo([&]() -> asio::awaitable<Status> {
            DeviceStatus st;
            co_return co_await deviceRequest(*client, sim.device(0), "GET", "/rest/system/status", std::nullopt,
                                             decodeInto(st), std::nullopt, keepAlive);
        }());
    };
    ASSERT_TRUE(once(false));
    EXPECT_EQ(idleConnections(*client), 0u);
    ASSERT_TRUE(once(false));
    EXPECT_EQ(idleConnections(*client), 0u);
    ASSERT_TRUE(once(true));
    EXPECT_EQ(idleConnections(*client), 1u);
    ASSERT_TRUE(once(true));
    auto s = sim.sim.stats(false);
    EXPECT_EQ(s.handshakes, 3u);  // the last request on the kept connection
    EXPECT_EQ(s.resumed, 2u);
}

TEST(DeviceClient, ReverseHTTPUsesEachDevicesOwnTunnel) {
    SimRunner sim(simOpts(2));
    // Held connections live on a running context, as the API server's do.
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread ioThread([&] { io.run(); });
    struct Join {
        asio::io_context& io;
        std::thread& t;
        ~Join() {
            io.stop();
            t.join();
        }
    } join{io, ioThread};
    auto transport = testTransport();
    auto client = newReadallHTTPClient(transport, std::chrono::seconds(5));
    auto hold = [&](const std::string& id) {
        // What the hold endpoint keeps: a plain TCP connection that ends at the device.
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), sim.port});
        transport.tunnels->put(id, heldConnection(std::move(s)));
    };
    Device a = sim.device(0), b = sim.device(1);
    for (Device* d : {&a, &b}) {
        d->APIReverseHTTP = true;
        d->APIAddress = "127.255.255.255";  // never dialled
    }
    // Nothing held yet.
    auto r = getStatus(*client, a);
    ASSERT_FALSE(r.st);
    EXPECT_TRUE(r.st.error().is(errNoReverseConnection));
    EXPECT_EQ(r.st.error().message(),
              strprintf("performing request: Get \"https://127.255.255.255:%d/rest/system/status\": no available reverse HTTP connection", sim.port));

    hold(a.DeviceID);
    hold(b.DeviceID);
    double dials = metrics::value("tavro_client_dials_total", {"success"});
    auto ra = getStatus(*client, a);
    auto rb = getStatus(*client, b);
    ASSERT_TRUE(ra.st) << ra.st.error().message();
    ASSERT_TRUE(rb.st) << rb.st.error().message();
    EXPECT_EQ(ra.status.Device, a.DeviceID);
    EXPECT_EQ(rb.status.Device, b.DeviceID);
    EXPECT_EQ(transport.tunnels->size(), 0u);
    // The tunnel connection stays with its device: a second request for a reuses it.
    ra = getStatus(*client, a);
    ASSERT_TRUE(ra.st) << ra.st.error().message();
    EXPECT_EQ(idleConnections(*client), 2u);
    EXPECT_EQ(metrics::value("tavro_client_dials_total", {"success"}), dials);  // tunnels are not counted

    // A reverse-HTTP request without a device ID.
    LogCapture log;
    auto res = runCo([&]() -> asio::awaitable<HttpResult> {
        HttpRequest req;
        req.url = "https://127.255.255.255:1/";
        req.reverseHTTP = true;
        co_return co_await client->Do(req);
    }());
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(errAddressNotFound));
    EXPECT_EQ(log.count("Reverse HTTP connection for no device ID?"), 1);
}

// The registry keeps one connection per device, closing the one it
// replaces, and refuses new devices past its bound.
TEST(TunnelManager, NewerHoldClosesTheOlderAndTheBoundHolds) {
    asio::io_context io;
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto connect = [&] {
        asio::ip::tcp::socket c(io);
        c.connect(acc.local_endpoint());
        return std::make_pair(std::move(c), heldConnection(acc.accept()));
    };
    auto closedByServer = [](asio::ip::tcp::socket& agent) {
        char c;
        boost::system::error_code ec;
        agent.read_some(asio::buffer(&c, 1), ec);
        return ec == asio::error::eof;
    };
    TunnelManager m(2);
    auto [agent1, held1] = connect();
    auto [agent2, held2] = connect();
    EXPECT_TRUE(m.put("A", held1));
    EXPECT_TRUE(m.put("A", held2));
    EXPECT_TRUE(closedByServer(agent1));  // the first agent sees end of stream
    EXPECT_EQ(m.size(), 1u);

    auto [agent3, held3] = connect();
    EXPECT_TRUE(m.put("B", held3));
    // Full: a third device is refused and its connection closed, while a
    // device already held may still replace its own.
    EXPECT_FALSE(m.admits("C"));
    EXPECT_TRUE(m.admits("A"));
    auto [agent4, held4] = connect();
    EXPECT_FALSE(m.put("C", held4));
    EXPECT_TRUE(closedByServer(agent4));
    EXPECT_EQ(m.size(), 2u);

    auto got = m.get("A");
    ASSERT_TRUE(got);
    EXPECT_EQ(got, held2);
    EXPECT_FALSE(m.get("A"));
    EXPECT_FALSE(m.get("C"));
    EXPECT_TRUE(m.admits("C"));
}

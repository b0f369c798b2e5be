// The client and the export sinks against a stand-in cluster on loopback:
// the requests of a 6.x cluster and the typeless ones of later clusters,
// HTTPS with verification and basic authentication, start-up failures,
// logged failures, and a slow cluster that must not hold up the callers.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "common/json.hpp"
#include "common/log.hpp"
#include "elastic/client.hpp"
#include "elastic/documents.hpp"
#include "elastic/hooks.hpp"
#include "fakees.hpp"
#include "refusingport.hpp"

namespace tavro::elastic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ESRequest;
using testing::FakeES;
using testing::FakeESOptions;

const std::string kDev = "AAAAAAA-BBBBBBB-CCCCCCC-DDDDDDD-EEEEEEE-FFFFFFF-GGGGGGG-HHHHHHH";

// An I/O thread for the client's requests and a capture of the log.
class ClientTest : public ::testing::Test {
public:
    // Polls `cond` until it holds or the bound passes (a guard against hangs).
    static bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound = 20s) {
        auto end = std::chrono::steady_clock::now() + bound;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

protected:
    void SetUp() override {
        setLogSink([this](std::string_view l) {
            std::lock_guard g(mu_);
            logs_.emplace_back(l);
        });
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        work_.reset();
        io_.stop();
        thread_.join();
        setLogSink({});
    }
    Result<std::shared_ptr<Client>> connect(std::string url, std::string caFile = "", std::function<void(ClientOptions&)> tune = {}) {
        ClientOptions o;
        o.url = std::move(url);
        o.caFile = std::move(caFile);
        if (tune) tune(o);
        return Client::connect(std::move(o), io_.get_executor());
    }
    std::string logs() {
        std::lock_guard g(mu_);
        std::string s;
        for (auto& l : logs_) s += l + "\n";
        return s;
    }
    int logCount(std::string_view needle) {
        std::lock_guard g(mu_);
        int n = 0;
        for (auto& l : logs_) n += l.find(needle) != std::string::npos;
        return n;
    }
    // The document requests received (everything but GET /).
    static std::vector<ESRequest> documentRequests(FakeES& es) {
        std::vector<ESRequest> out;
        for (auto& r : es.requests())
            if (r.method != "GET") out.push_back(r);
        return out;
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> logs_;
};

std::vector<monitor::DeviceEvent> someEvents() {
    auto ev = [](int64_t id, const char* type, const char* data) {
        monitor::DeviceEvent e;
        e.ID = id;
        e.Type = type;
        e.Time = *parseRFC3339("2020-11-21T22:09:57.25+01:00");
        e.Time.nsec += static_cast<int32_t>(id);
        e.Data = *parseJSON(data, JsonReadOptions{.intNumbers = true});
        return e;
    };
    return {ev(1, "ItemFinished", R"({"item":"a/b.txt","folder":"f","error":null,"type":"file","action":"update"})"),
            ev(2, "RemoteChangeDetected", R"({"path":"docs/x","folder":"f"})"),
            ev(3, "StateChanged", R"({"folder":"f","from":"idle","to":"scanning"})")};
}

// What every sink sends, through a client to the given cluster; the
// requests in the order sent (one at a time, so the order is kept).
std::vector<ESRequest> exportOneOfEach(ClientTest* t, FakeES& es, Client& client, std::shared_ptr<Client> shared) {
    (void)t;
    ElasticStatusHook status(shared);
    ElasticEventsHook events(shared);
    ElasticConfigHook config(shared);
    DeviceStatus s;
    s.Device = kDev;
    s.GoRoutines = 10;
    DeviceVersion v;
    v.Version = "v1.27.2";
    DeviceConnections c;
    c.Total.InBytesTotal = 5;
    size_t before = es.requests().size();
    auto sent = [&](size_t n) {
        return ClientTest::waitFor([&] { return es.requests().size() >= before + n && client.pending() == 0; });
    };
    status.status(kDev, s);
    EXPECT_TRUE(sent(1));
    status.version(kDev, v);
    EXPECT_TRUE(sent(2));
    status.connections(kDev, c);
    EXPECT_TRUE(sent(3));
    status.error(kDev, Error("ignored"));
    status.config(kDev, "{}");
    events.events(kDev, someEvents());
    EXPECT_TRUE(sent(4));
    config.changed(kDev, "{\n  \"a\": 2\n}", "{\n  \"a\": 1\n}");
    EXPECT_TRUE(sent(5));
    auto all = es.requests();
    return std::vector<ESRequest>(all.begin() + static_cast<long>(before), all.end());
}

// `target` is "/<base>.<date><rest>" with today's local date (either side
// of a midnight that passes during the test).
::testing::AssertionResult dailyTarget(const std::string& target, const std::string& base, const std::string& rest,
                                       const Time& from) {
    for (const Time& t : {from, localNow()}) {
        if (target == "/" + idx(base, t) + rest) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << target << " is not /" << idx(base, from) << rest;
}

TEST_F(ClientTest, Elasticsearch6GetsTheRequestsWithMappingTypes) {
    FakeES es(FakeESOptions{.version = "6.8.23"});
    auto client = connect(es.url());
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_TRUE((*client)->typed());
    EXPECT_EQ((*client)->version(), "6.8.23");
    EXPECT_EQ((*client)->product(), "Elasticsearch");
    ASSERT_EQ(es.requests().size(), 1u);
    EXPECT_EQ(es.requests()[0].method + " " + es.requests()[0].target, "GET /");

    Time start = localNow();
    auto reqs = exportOneOfEach(this, es, **client, *client);
    ASSERT_EQ(reqs.size(), 5u) << logs();
    struct Want {
        const char* base;
        const char* rest;
        const char* contentType;
    } want[] = {
        {"status", "/status/", "application/json"},
        {"versions", "/version/", "application/json"},
        {"connections", "/connections/", "application/json"},
        {"events", "/event/_bulk", "application/x-ndjson"},
        {"configs", "/configChange/", "application/json"},
    };
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(reqs[i].method, "POST");
        EXPECT_TRUE(dailyTarget(reqs[i].target, want[i].base, want[i].rest, start));
        EXPECT_EQ(reqs[i].contentType, want[i].contentType) << reqs[i].target;
        EXPECT_TRUE(reqs[i].authorization.empty());
    }
    // The bodies: the records as the documents module writes them.
    EXPECT_EQ(reqs[0].body, R"({"myID":")" + kDev +
                                R"(","cpuPercent":0,"discoveryEnabled":false,"discoveryMethods":0,"goRoutines":10,"pathSeparator":"",)"
                                R"("createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})");
    auto version = parseJSON(reqs[1].body);
    EXPECT_EQ(version->find("device")->asString(), kDev);
    EXPECT_EQ(version->find("version")->asString(), "v1.27.2");
    auto conns = parseJSON(reqs[2].body);
    EXPECT_EQ(conns->find("inBytesTotal")->toDouble(), 5);
    EXPECT_EQ(conns->find("device"), nullptr);
    auto at = parseRFC3339(conns->find("at")->asString());
    ASSERT_TRUE(at);
    EXPECT_GE(*at, start.addSeconds(-1));
    EXPECT_EQ(reqs[3].body, bulkBody(kDev, someEvents()));

    // The configuration change: its members in ascending order.
    const std::string& cfg = reqs[4].body;
    size_t a = cfg.find("\"at\":"), d = cfg.find("\"device\":"), df = cfg.find("\"diff\":"), n = cfg.find("\"new\":"),
           o = cfg.find("\"old\":");
    EXPECT_TRUE(a < d && d < df && df < n && n < o && o != std::string::npos) << cfg;
    auto change = parseJSON(cfg);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->asObject().size(), 5u);
    EXPECT_EQ(change->find("device")->asString(), kDev);
    EXPECT_TRUE(change->find("diff")->asString().starts_with("--- " + kDev + ".json.old\n+++ " + kDev + ".json.new\n"));
    EXPECT_EQ(*toJSON(*change->find("new")), R"({"a":2})");
    EXPECT_EQ(*toJSON(*change->find("old")), R"({"a":1})");
    EXPECT_EQ(logs().find("ElasticSearch"), std::string::npos) << logs();
}

TEST_F(ClientTest, EventsIndexedTwiceAreOneDocumentEach) {
    FakeES es(FakeESOptions{});
    auto client = connect(es.url());
    ASSERT_TRUE(client) << client.error().message();
    ElasticEventsHook hook(*client);
    auto evs = someEvents();
    hook.events(kDev, evs);
    // A restarted poller gets the device's buffered events again.
    hook.events(kDev, evs);
    ASSERT_TRUE(waitFor([&] { return documentRequests(es).size() == 2 && (*client)->pending() == 0; }));
    auto reqs = documentRequests(es);
    EXPECT_EQ(reqs[0].body, reqs[1].body);
    std::string index = reqs[0].target.substr(1, reqs[0].target.find('/', 1) - 1);
    EXPECT_TRUE(index.starts_with("events."));
    auto docs = es.documents(index);
    ASSERT_EQ(docs.size(), 3u);
    // Enriched: found by both "item" and "path".
    int both = 0;
    for (auto& [id, doc] : docs) {
        auto v = parseJSON(doc);
        const Value* data = v->find("data");
        if (data->find("item") && data->find("path")) ++both;
        EXPECT_EQ(id, eventID(doc));
    }
    EXPECT_EQ(both, 2);
}

TEST_F(ClientTest, LaterClustersGetTypelessRequestsWithTheSameDocuments) {
    FakeES six(FakeESOptions{.version = "6.8.23"});
    auto sixClient = connect(six.url());
    ASSERT_TRUE(sixClient);
    auto typed = exportOneOfEach(this, six, **sixClient, *sixClient);
    ASSERT_EQ(typed.size(), 5u);

    struct Case {
        const char* version;
        const char* distribution;
        const char* product;
    } cases[] = {{"8.11.1", "", "Elasticsearch"}, {"7.17.15", "", "Elasticsearch"}, {"2.11.0", "opensearch", "OpenSearch"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        FakeES es(FakeESOptions{.version = c.version, .distribution = c.distribution});
        auto client = connect(es.url());
        ASSERT_TRUE(client) << client.error().message();
        EXPECT_FALSE((*client)->typed());
        EXPECT_EQ((*client)->product(), c.product);
        Time start = localNow();
        auto reqs = exportOneOfEach(this, es, **client, *client);
        ASSERT_EQ(reqs.size(), 5u) << logs();
        const char* bases[] = {"status", "versions", "connections", "events", "configs"};
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_TRUE(dailyTarget(reqs[i].target, bases[i], i == 3 ? "/_bulk" : "/_doc", start));
            EXPECT_EQ(reqs[i].contentType, typed[i].contentType);
        }
        // Same bodies apart from the instants taken at sending.
        EXPECT_EQ(reqs[0].body, typed[0].body);
        EXPECT_EQ(reqs[1].body, typed[1].body);
        EXPECT_EQ(reqs[3].body, typed[3].body);
        EXPECT_EQ(parseJSON(reqs[4].body)->find("diff")->asString(), parseJSON(typed[4].body)->find("diff")->asString());
        EXPECT_EQ(logs().find("ElasticSearch"), std::string::npos) << logs();
    }
}

TEST_F(ClientTest, HttpsIsVerifiedAndCredentialsStayOutOfErrors) {
    FakeES es(FakeESOptions{.version = "8.11.1", .tls = true, .user = "elastic", .password = "s3cr:et@%"});
    const std::string userinfo = "elastic:s3cr%3Aet%40%25";

    // Trusted certificate, right credentials.
    auto client = connect(es.url(userinfo), es.caFile());
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ((*client)->displayURL(), es.url());
    ElasticStatusHook hook(*client);
    hook.status(kDev, DeviceStatus{});
    ASSERT_TRUE(waitFor([&] { return documentRequests(es).size() == 1 && (*client)->pending() == 0; }));
    EXPECT_EQ(documentRequests(es)[0].authorization, "Basic " + pem::base64Encode("elastic:s3cr:et@%"));
    EXPECT_EQ(logs().find("ElasticSearch"), std::string::npos) << logs();

    struct Case {
        std::string url, caFile, wantError;
    } cases[] = {
        // The system's store does not know the cluster's certificate.
        {es.url(userinfo), "", "tls: failed to verify certificate of 127.0.0.1:" + std::to_string(es.port())},
        {es.url("elastic:wrong%3Aet%40%25"), es.caFile(),
         "elastic: Error 401 (Unauthorized): unable to authenticate user for REST request [/] [type=security_exception]"},
        {es.url(), es.caFile(), "elastic: Error 401 (Unauthorized)"},
        // Plain HTTP to the HTTPS port.
        {"http://" + userinfo + "@127.0.0.1:" + std::to_string(es.port()), "", "Get \"http://127.0.0.1:"},
    };
    for (const auto& c : cases) {
        auto r = connect(c.url, c.caFile, [](ClientOptions& o) { o.timeout = 5s; });
        ASSERT_FALSE(r) << c.url;
        const std::string& msg = r.error().message();
        EXPECT_NE(msg.find(c.wantError), std::string::npos) << msg;
        EXPECT_EQ(msg.find("s3cr"), std::string::npos) << msg;
        EXPECT_EQ(msg.find("%3A"), std::string::npos) << msg;
    }
}

TEST_F(ClientTest, StartupFailures) {
    FakeES other(FakeESOptions{.notElastic = true});
    // A port that refuses connections.
    tavro::testing::RefusingPort refusing;
    ASSERT_TRUE(refusing.bound());
    uint16_t closed = refusing.port();
    std::string closedURL = "http://127.0.0.1:" + std::to_string(closed);
    struct Case {
        std::string url, wantError;
    } cases[] = {
        {closedURL, "Get \"" + closedURL + "/\": dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused"},
        {"http://user:topsecret@127.0.0.1:" + std::to_string(closed), "Get \"" + closedURL + "/\": dial tcp"},
        {other.url(), "answers without a version number"},
        {"ftp://127.0.0.1:9200", "unsupported protocol scheme \"ftp\""},
        {"127.0.0.1:9200", "missing protocol scheme"},
        {"http://user:topsecret@127.0.0.1:92x0", "invalid port"},
        {"http://user:top%zzsecret@127.0.0.1:9200", "invalid escape"},
    };
    for (const auto& c : cases) {
        auto r = connect(c.url);
        ASSERT_FALSE(r) << c.url;
        EXPECT_NE(r.error().message().find(c.wantError), std::string::npos) << r.error().message();
        EXPECT_EQ(r.error().message().find("topsecret"), std::string::npos) << r.error().message();
    }
}

TEST_F(ClientTest, FailuresAreLoggedAndNothingElseHappens) {
    FakeES es(FakeESOptions{.failStatus = 500});
    auto client = connect(es.url());
    ASSERT_TRUE(client) << client.error().message();
    ElasticStatusHook status(*client);
    ElasticEventsHook events(*client);
    ElasticConfigHook config(*client);
    status.status(kDev, DeviceStatus{});
    events.events(kDev, someEvents());
    ASSERT_TRUE(waitFor([&] { return logCount("ElasticSearch") + logCount("Elasticsearch") >= 2; })) << logs();
    EXPECT_EQ(logCount("ElasticSearch: elastic: Error 500 (Internal Server Error): primary shard is not active "
                       "[type=unavailable_shards_exception]"),
              1)
        << logs();
    EXPECT_EQ(logCount("Elasticsearch request failed: elastic: Error 500 (Internal Server Error)"), 1) << logs();

    // A configuration that is not JSON cannot be encoded: nothing is sent.
    size_t before = es.requests().size();
    config.changed(kDev, "{\n  \"a\": 1\n}", "not json");
    EXPECT_TRUE(waitFor([&] { return logCount("ElasticSearch: json: error calling MarshalJSON for type json.RawMessage:") == 1; }))
        << logs();
    EXPECT_EQ(es.requests().size(), before);

    // A result other than "created".
    FakeES updating(FakeESOptions{.indexResult = "updated"});
    auto c2 = connect(updating.url());
    ASSERT_TRUE(c2);
    ElasticStatusHook(*c2).version(kDev, DeviceVersion{});
    ASSERT_TRUE(waitFor([&] { return logCount("ElasticSearch result: updated") == 1; })) << logs();

    // The cluster has gone away since start-up; its port is held so that
    // nothing else takes it meanwhile and connections are refused.
    std::string url;
    std::shared_ptr<Client> orphan;
    uint16_t gonePort;
    {
        FakeES gone(FakeESOptions{});
        auto c3 = connect(gone.url());
        ASSERT_TRUE(c3);
        orphan = *c3;
        url = gone.url();
        gonePort = gone.port();
    }
    tavro::testing::RefusingPort refusing(gonePort);
    ASSERT_TRUE(refusing.bound()) << "port " << gonePort << " was taken as soon as it was closed";
    ElasticStatusHook(orphan).connections(kDev, DeviceConnections{});
    ElasticEventsHook(orphan).events(kDev, someEvents());
    ASSERT_TRUE(waitFor([&] { return orphan->pending() == 0; }));
    EXPECT_EQ(logCount("ElasticSearch: Post \"" + url + "/connections."), 1) << logs();
    EXPECT_EQ(logCount("Elasticsearch request failed: Post \"" + url + "/events."), 1) << logs();
    EXPECT_EQ(logCount("connection refused"), 2) << logs();
}

// A cluster that answers more than it should: the answer is refused at its
// bound (the start-up probe's and a document's are small, a bulk answer's
// larger) with the bound in the log line, and the next request is served.
TEST_F(ClientTest, AnswersPastTheirBoundAreRefused) {
    const size_t MiB = size_t(1) << 20;
    FakeES es(FakeESOptions{});
    es.padAnswers(MiB + 1);
    auto refused = connect(es.url());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Get \"" + es.url() + "/\": answer larger than 1 MiB");

    es.padAnswers(0);
    auto client = connect(es.url());
    ASSERT_TRUE(client) << client.error().message();
    ElasticStatusHook status(*client);
    ElasticEventsHook events(*client);
    auto drained = [&] { return waitFor([&] { return (*client)->pending() == 0; }); };

    es.padAnswers(MiB + 1);
    status.status(kDev, DeviceStatus{});
    events.events(kDev, someEvents());  // a bulk answer may be that large
    ASSERT_TRUE(drained());
    EXPECT_EQ(logCount("ElasticSearch: Post \"" + es.url() + "/status."), 1) << logs();
    EXPECT_EQ(logCount(": answer larger than 1 MiB"), 1) << logs();
    EXPECT_EQ(logCount("Elasticsearch request failed"), 0) << logs();

    es.padAnswers(16 * MiB + 1);
    events.events(kDev, someEvents());
    ASSERT_TRUE(drained());
    EXPECT_EQ(logCount("Elasticsearch request failed: Post \"" + es.url() + "/events."), 1) << logs();
    EXPECT_EQ(logCount(": answer larger than 16 MiB"), 1) << logs();

    es.padAnswers(0);
    size_t before = es.documents(idx("status", localNow())).size();
    status.status(kDev, DeviceStatus{});
    ASSERT_TRUE(drained());
    EXPECT_EQ(es.documents(idx("status", localNow())).size(), before + 1) << logs();
    EXPECT_EQ(logCount("answer larger than"), 2) << logs();
}

TEST_F(ClientTest, ASlowClusterHoldsUpNoCaller) {
    FakeES es(FakeESOptions{.delay = 60s});
    auto client = connect(es.url(), "", [](ClientOptions& o) {
        o.workers = 2;
        o.maxQueued = 5;
        o.timeout = 120s;
    });
    ASSERT_TRUE(client) << client.error().message();
    ElasticStatusHook hook(*client);
    // Every call returns while the cluster sits on the first two requests;
    // five more wait, the rest are dropped with one log line.
    for (int i = 0; i < 2; ++i) hook.status(kDev, DeviceStatus{});
    ASSERT_TRUE(waitFor([&] { return es.waiting() == 2; }));
    for (int i = 0; i < 18; ++i) hook.status(kDev, DeviceStatus{});
    EXPECT_EQ((*client)->pending(), 7u);
    EXPECT_EQ(logCount("ElasticSearch: 7 requests waiting for the cluster; new documents are dropped until they drain"), 1)
        << logs();
}

TEST_F(ClientTest, ARequestEndsAtTheTimeLimit) {
    FakeES es(FakeESOptions{.delay = 60s});
    auto client = connect(es.url(), "", [](ClientOptions& o) { o.timeout = 300ms; });
    ASSERT_TRUE(client) << client.error().message();
    ElasticStatusHook(*client).status(kDev, DeviceStatus{});
    ASSERT_TRUE(waitFor([&] { return (*client)->pending() == 0; }));
    EXPECT_EQ(logCount("ElasticSearch: Post \"" + es.url() + "/status."), 1) << logs();
    EXPECT_EQ(logCount(": timeout after 300ms"), 1) << logs();
}

}  // namespace
}  // namespace tavro::elastic

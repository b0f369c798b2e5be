// The HTTP front over real HTTPS: listener, routing, jsonHandler, static
// files, CORS, body limit, metrics and diagnostics.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/metrics_seam.hpp"
#include "fixture.hpp"
#include "net/server.hpp"
#include "net/taken.hpp"
#include "tempdir.hpp"

namespace tavro::testing {
namespace {

namespace fs = std::filesystem;

// Sends requests to running API servers and checks the status, headers and body that come back, so
// routing, login and file serving are exercised together. Tests on APITest share the fixture's srv
// and db and take a session from admin() or login(). The Listener tests build their own APIOptions
// and APIServer instead, since each needs particular listener settings or handlers, and read a
// failed start from startError. SmallBodyLimit and StaticFiles change the fixture's options by
// overriding configure(). The metrics tests read a counter before and after a request, so the
// order of calls inside them matters.
TEST_F(APITest, SystemIsOpenAndAnswersAnyMethodWithIndentedJSON) {
    for (std::string method : {"GET", "POST"}) {
        auto r = srv->req(method, "/api/v1/system");
        ASSERT_EQ(r.status, 200) << method;
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
        EXPECT_TRUE(r.body.starts_with("{\n    \"version\": \"")) << r.body;
        EXPECT_TRUE(r.body.ends_with("\n    \"externalAuth\": false\n}\n")) << r.body;
        auto v = parseJSON(r.body);
        ASSERT_TRUE(v);
        EXPECT_TRUE(parseRFC3339(v->find("buildTime")->asString()));
        // The body checks fix version as the first key and externalAuth as the last, so with a
        // size of 3 buildTime is the one between them. A new field needs this count raised.
        EXPECT_EQ(v->asObject().size(), 3u);
    }
    // HTTP/1.1 only, over TLS.
    auto r = srv->req("GET", "/api/v1/system");
    // Comparing four characters keeps the check independent of which protocol version the two
    // sides settle on.
    EXPECT_EQ(r.header("X-Test-TLS-Version").substr(0, 4), "TLSv");
}

TEST_F(APITest, ListenerLogsItsRealAddress) {
    auto lines = srv->logLines();
    // The port comes from the running server, so the log line must name the port in use and not
    // merely repeat the configured text.
    std::string want = "API listening on 127.0.0.1:" + std::to_string(srv->port());
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Falling back to local assets"), lines.end());
}

// A failed start leaves its reason in startError, which is empty on success, so the constructor
// can be called without a try block. The first server must stay alive while the second is built,
// because its open port is what makes the second one fail.
TEST(Listener, BusyPortAndBadAddressFailAtConstruction) {
    auto db = newTestDB();
    APIOptions o;
    o.db = db;
    APIServer first(o);
    ASSERT_EQ(first.startError, "");
    APIOptions o2;
    o2.db = db;
    o2.listenAddress = "127.0.0.1:" + std::to_string(first.port());
    APIServer second(o2);
    EXPECT_NE(second.startError.find("address already in use"), std::string::npos) << second.startError;
    APIOptions o3;
    o3.db = db;
    // An address without a port is refused. The wording is left open here, unlike the busy-port
    // message above.
    o3.listenAddress = "127.0.0.1";
    APIServer third(o3);
    EXPECT_NE(third.startError, "");
}

TEST(Listener, MinimumTLSVersionMapping) {
    struct Case {
        std::string text;
        // The text must match exactly to lower the minimum: "1.0" with a trailing space gives TLS
        // 1.2, as does the shortened "1".
        int want;
    } cases[] = {{"1.0", TLS1_VERSION}, {"1.1", TLS1_1_VERSION}, {"1.2", TLS1_2_VERSION}, {"1.3", TLS1_2_VERSION},
                 {"1", TLS1_2_VERSION}, {"1.0 ", TLS1_2_VERSION}, {"", TLS1_2_VERSION}};
    for (auto& c : cases) EXPECT_EQ(net::tlsMinVersion(c.text), c.want) << "'" << c.text << "'";

    // "1.3" still admits a TLS 1.2 client; a TLS 1.1 client is refused.
    auto db = newTestDB();
    APIOptions o;
    o.db = db;
    o.minTLSVersion = "1.3";
    APIServer s(o);
    ClientOptions c12;
    // The cap keeps the client from offering TLS 1.3, so the version header below can be compared
    // with an exact string.
    c12.maxTLSVersion = TLS1_2_VERSION;
    auto r = s.req("GET", "/api/v1/system", {}, {}, c12);
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.header("X-Test-TLS-Version"), "TLSv1.2");
    ClientOptions c11;
    c11.maxTLSVersion = TLS1_1_VERSION;
    // A refused handshake ends before there is an HTTP answer, so the failure shows in error and
    // not in a status.
    EXPECT_NE(s.req("GET", "/api/v1/system", {}, {}, c11).error, "");
}

// An operator who asks for TLS 1.0 or 1.1 gets real handshakes with clients
// of that version (they sign with SHA-1, which OpenSSL refuses by default),
// on that listener only, and a log line says so.
TEST(Listener, OldTLSVersionsWorkWhenAskedFor) {
    auto db = newTestDB();
    // Returning a unique_ptr keeps each server at a fixed address until the test ends, which the
    // raw pointers in the table below rely on.
    auto serverWith = [&](std::string min) {
        APIOptions o;
        o.db = db;
        o.minTLSVersion = std::move(min);
        return std::make_unique<APIServer>(o);
    };
    // The three servers run side by side in one process. Settings for old clients that leaked out
    // of s10 would let those clients into s12 and fail its rows.
    auto s10 = serverWith("1.0");
    auto s11 = serverWith("1.1");
    auto s12 = serverWith("1.2");
    struct Case {
        APIServer* server;
        // The value 0 sets no cap: the s10 row that uses it settles on TLS 1.3, so a lowered
        // minimum does not hold back newer clients.
        int clientMax;
        std::string version;  // empty: refused
    } cases[] = {
        {s10.get(), TLS1_VERSION, "TLSv1"},   {s10.get(), TLS1_1_VERSION, "TLSv1.1"}, {s10.get(), 0, "TLSv1.3"},
        {s11.get(), TLS1_VERSION, ""},        {s11.get(), TLS1_1_VERSION, "TLSv1.1"}, {s12.get(), TLS1_VERSION, ""},
        {s12.get(), TLS1_1_VERSION, ""},      {s12.get(), TLS1_2_VERSION, "TLSv1.2"},
    };
    for (auto& c : cases) {
        ClientOptions co;
        co.maxTLSVersion = c.clientMax;
        auto r = c.server->req("GET", "/api/v1/system", {}, {}, co);
        std::string name = strprintf("server port %d, client up to version %d", c.server->port(), c.clientMax);
        if (c.version.empty()) {
            EXPECT_NE(r.error, "") << name;
        } else {
            EXPECT_EQ(r.status, 200) << name << ": " << r.error;
            EXPECT_EQ(r.header("X-Test-TLS-Version"), c.version) << name;
        }
    }
    // Gives the first log line with the prefix, or an empty string if there is none, which is how
    // the check on s12 shows that nothing was logged.
    auto said = [](APIServer& s) {
        for (auto& l : s.logLines())
            if (l.starts_with("Old TLS versions enabled on 127.0.0.1:")) return l;
        return std::string();
    };
    EXPECT_NE(said(*s10).find("TLS 1.0 and later accepted"), std::string::npos) << said(*s10);
    EXPECT_NE(said(*s11).find("TLS 1.1 and later accepted"), std::string::npos) << said(*s11);
    EXPECT_EQ(said(*s12), "");
}

TEST(Listener, PlainHTTPWhenInsecure) {
    auto db = newTestDB();
    APIOptions o;
    o.db = db;
    APIServer s(o, /*tls=*/false);
    ASSERT_EQ(s.startError, "");
    EXPECT_EQ(s.req("GET", "/api/v1/system").status, 200);
    ClientOptions tls;
    // The request above reached the listener in plain HTTP. This one opens TLS to the same port,
    // where no handshake can be completed, so it must end in an error.
    EXPECT_NE(httpRequest(s.port(), "GET", "/api/v1/system", {}, {}, tls).error, "");
}

TEST(Listener, StopLetsTheRequestInFlightFinish) {
    auto db = newTestDB();
    APIOptions o;
    o.db = db;
    // The promise and the flag are declared before the server because the handler captures them by
    // reference and they must outlive it.
    std::promise<void> entered;
    std::atomic<bool> once{false};
    o.holdHandler = [&](net::Request&, net::Response& res) -> boost::asio::awaitable<void> {
        // A promise can be fulfilled once; a second set_value() would throw. The flag lets the
        // handler run again without that.
        if (!once.exchange(true)) entered.set_value();
        // The timer keeps the request open for 300 ms so that stop() is called while it is in
        // flight. It is awaited, so the server's thread is not blocked meanwhile.
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(300));
        co_await t.async_wait(boost::asio::use_awaitable);
        res.body = "held";
    };
    APIServer s(o);
    auto fut = std::async(std::launch::async, [&] { return s.req("GET", "/api/v1/hold"); });
    // Without this wait stop() could run before the request reached the handler, and the test
    // would then check a refused connection instead of a held one.
    entered.get_future().wait();
    s.stop();  // returns only when Serve has ended
    auto r = fut.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "held");
    // No longer accepting.
    EXPECT_NE(s.req("GET", "/api/v1/system").error, "");
}

TEST(Latency, OnlyPositiveDecimalIntegersDelay) {
    struct Case {
        const char* text;
        // The whole text has to be a number: "12ms" gives 0 rather than 12, and a leading blank
        // also gives 0, while the sign in "+7" is accepted.
        int want;
    } cases[] = {{"250", 250}, {"+7", 7}, {"0", 0}, {"-5", 0}, {"abc", 0}, {"", 0}, {"12ms", 0}, {" 12", 0}};
    for (auto& c : cases) EXPECT_EQ(api::parseLatency(c.text), c.want) << "'" << c.text << "'";
}

// A handler can take the connection over (the tunnel hold): the server
// writes nothing of its own and leaves the bytes to the new owner.
TEST(Listener, TakenConnectionsCarryRawBytesBothWays) {
    for (bool tls : {true, false}) {
        auto db = newTestDB();
        APIOptions o;
        o.db = db;
        o.holdHandler = [](net::Request& req, net::Response& res) -> boost::asio::awaitable<void> {
            // The ID is copied out of the request here and captured by value below, because
            // takeOver is stored on the response and has to work without this coroutine's locals.
            std::string id = req.query("deviceid").value_or("");
            res.takeOver = [id](std::shared_ptr<net::TakenConnection> c) -> boost::asio::awaitable<void> {
                std::string hello = "HTTP/1.1 200 OK let's go\r\n\r\n";
                co_await c->writeAll(hello.data(), hello.size());
                // The new owner echoes, tagged with the device ID, until the peer goes.
                auto echo = [](std::shared_ptr<net::TakenConnection> c, std::string id) -> boost::asio::awaitable<void> {
                    char buf[256];
                    for (;;) {
                        // An empty result means there is nothing more to read. Returning ends the
                        // loop and drops this coroutine's share of the connection.
                        auto n = co_await c->readSome(buf, sizeof buf);
                        if (!n) co_return;
                        std::string back = id + ":" + std::string(buf, *n);
                        if (!co_await c->writeAll(back.data(), back.size())) co_return;
                    }
                };
                // Spawning the loop lets takeOver return while the echo goes on. The echo lambda
                // captures nothing and takes both arguments by value, so its coroutine owns them
                // after the lambda itself is gone.
                boost::asio::co_spawn(co_await boost::asio::this_coro::executor, echo(c, id), boost::asio::detached);
            };
            co_return;
        };
        APIServer s(o, tls);
        std::string head = "GET /api/v1/hold?deviceid=DEV HTTP/1.1\r\nHost: x\r\n\r\n";
        // Each pair holds the bytes to send and the number to expect back: 28 for the greeting
        // with its blank line, 9 for "DEV:" plus the five bytes sent, and 8 for "DEV:" plus
        // "more". Changing a string means changing its count.
        auto got = rawConversation(s.port(), tls, {{head, 28}, {"\x16ping", 9}, {"more", 8}});
        EXPECT_EQ(got, "HTTP/1.1 200 OK let's go\r\n\r\nDEV:\x16pingDEV:more") << "tls=" << tls;
        // Ordinary requests are unaffected.
        EXPECT_EQ(s.req("GET", "/api/v1/system").status, 200);
    }
}

TEST_F(APITest, MethodMismatchIs405WithEmptyBodyBeforeAuthentication) {
    struct Case {
        const char* method;
        const char* path;
    } cases[] = {
        {"POST", "/api/v1/devices"},            // GET-only route
        {"HEAD", "/api/v1/devices"},            // HEAD is not GET
        {"POST", "/api/v1/devices/X/tags/t"},   // PUT and DELETE only
        {"PUT", "/api/v1/folders"},             // PUT needs ?folderID
        {"DELETE", "/index.html"},              // only the static route covers it
        {"POST", "/api/v1/nothing/here"},
    };
    // No credentials are sent, so a 405 instead of a 401 shows which check comes first. The last
    // path belongs to no API route and still gives 405, whereas a GET for an unknown path falls
    // through to the static files and gives 404.
    for (auto& c : cases) {
        auto r = srv->req(c.method, c.path);
        EXPECT_EQ(r.status, 405) << c.method << " " << c.path;
        EXPECT_EQ(r.body, "") << c.method << " " << c.path;
    }
}

TEST_F(APITest, UnmatchedGETFallsThroughToStaticFiles) {
    auto s = admin();
    // A trailing slash does not count as the collection route, and %2F does not fit the
    // single-segment folder route. That is why folder IDs with slashes travel in ?folderID.
    for (const char* p : {"/api/v1/devices/", "/api/v1/nothing", "/api/v1/folders/a%2Fb"}) {
        auto r = srv->req("GET", p, s.sessionHeaders());
        EXPECT_EQ(r.status, 404) << p;
        EXPECT_EQ(r.body, "404 page not found\n") << p;
        // API group answers carry no-store, so finding it here would mean that the group had
        // answered instead of the static files.
        EXPECT_FALSE(r.has("Cache-Control") && r.header("Cache-Control") == "no-store") << p;
    }
}

TEST_F(APITest, PathVariablesArePercentDecodedAndQueryRoutesCarrySlashes) {
    Device d;
    // The space in this ID can travel in a path segment as %20. The folder ID below contains a
    // slash, which a path segment cannot carry here, so it goes into the query.
    d.DeviceID = "DEV 1";
    db->SetDevice(d);
    DeviceFolderSummary fs;
    fs.Device = "DEV 1";
    fs.Folder = "photos/2024";
    fs.GlobalBytes = 42;
    db->SetDeviceFolderSummary(fs);
    auto s = admin();
    auto r = srv->req("GET", "/api/v1/devices/DEV%201", s.sessionHeaders());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parseJSON(r.body)->find("deviceID")->asString(), "DEV 1");

    r = srv->req("GET", "/api/v1/folders?folderID=photos%2F2024", s.sessionHeaders());
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = parseJSON(r.body, JsonReadOptions{true});
    ASSERT_TRUE(v && v->isArray());
    ASSERT_EQ(v->asArray().size(), 1u);
    EXPECT_EQ(v->asArray()[0].find("globalBytes")->asInt(), 42);

    // Without the parameter the collection route lists folders instead.
    r = srv->req("GET", "/api/v1/folders", s.sessionHeaders());
    // No label was set for this folder before the call; the stored summary alone is enough for it
    // to be listed.
    EXPECT_EQ(parseJSON(r.body)->asArray()[0].find("folder")->asString(), "photos/2024");

    // The label goes in through the query route too.
    r = srv->req("PUT", "/api/v1/folders?folderID=photos%2F2024", s.sessionHeaders(), R"({"label":"  Photos  "})");
    EXPECT_EQ(r.status, 204) << r.body;
    // The blanks around "  Photos  " are trimmed before the label is stored.
    EXPECT_EQ(db->ListFolders().value().at(0).Label, "Photos");
}

TEST_F(APITest, TemplateEvaluateWithGETIsATemplateIDThatDoesNotParse) {
    auto s = admin();
    // Evaluation of an unsaved template is a POST route. With GET, the word lands in the ID
    // position, and the parse message shows that the request got as far as that handler.
    auto r = srv->req("GET", "/api/v1/templates/evaluate", s.sessionHeaders());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "strconv.ParseInt: parsing \"evaluate\": invalid syntax\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(APITest, GroupAnswersCarryNoStoreEvenWhenDenied) {
    auto r = srv->req("GET", "/api/v1/devices");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Denied\n");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    // The system route lies outside the group, which keeps the check above from passing merely
    // because every answer carries the header.
    EXPECT_EQ(srv->req("GET", "/api/v1/system").header("Cache-Control"), "");
}

TEST_F(APITest, UncleanPathsAreRedirectedToTheirCleanForm) {
    auto r = srv->req("GET", "/api/v1//system");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), "/api/v1/system");
    // The "." segment is dropped and "b/.." cancels out, so /a/./b/../c becomes /a/c. The query
    // string must survive the redirect.
    r = srv->req("GET", "/a/./b/../c?x=1");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), "/a/c?x=1");
}

// Methods HTTP defines beyond the usual ones share one series labelled
// "other": labelled series are never deleted, so a series per method would
// grow the exposition. Methods HTTP does not define at all (methods are
// case-sensitive: "get" is not GET) reach no route and count nowhere.
TEST_F(APITest, UnusualMethodsAreCountedAsOtherAndUnknownOnesRefused) {
    struct Case {
        const char* method;
        const char* label;
    } cases[] = {{"DELETE", "DELETE"}, {"PROPFIND", "other"}, {"PURGE", "other"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // This request is sent just to learn the status, because the code is part of the counter's
        // key. The second request is the one measured, between two reads of the same series.
        auto r = srv->req(c.method, "/api/v1/system");
        std::string code = std::to_string(r.status);
        uint64_t before = api::apiRequestCount("system", c.label, code);
        srv->req(c.method, "/api/v1/system");
        EXPECT_EQ(api::apiRequestCount("system", c.label, code), before + 1);
    }
    for (const char* method : {"FOO", "get", "Post", "UNSa"}) {
        SCOPED_TRACE(method);
        auto r = srv->req(method, "/api/v1/system");
        EXPECT_EQ(r.status, 501);
        EXPECT_EQ(r.body, "501 Not Implemented");
    }
    // The page is fetched after the requests above, so a series created by any of them would
    // already be on it.
    auto m = srv->req("GET", "/metrics");
    for (const char* method : {"PROPFIND", "FOO", "get", "UNSa"})
        EXPECT_EQ(m.body.find(std::string("method=\"") + method + "\""), std::string::npos) << method;
}

TEST_F(APITest, HandlerErrorsAreCountedOnceWithTheirCode) {
    auto s = admin();
    // The difference is checked rather than the total, so requests counted earlier in the same
    // process do not matter.
    uint64_t before = api::apiRequestCount("getDevice", "GET", "500");
    auto r = srv->req("GET", "/api/v1/devices/NOPE", s.sessionHeaders());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "device: not found\n");
    EXPECT_EQ(api::apiRequestCount("getDevice", "GET", "500"), before + 1);

    auto m = srv->req("GET", "/metrics");
    EXPECT_EQ(m.status, 200);
    // One series line per metric with the three labels, in whatever order.
    auto hasSeries = [&](const std::string& metric) {
        std::istringstream in(m.body);
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with(metric + "{") && line.find("service=\"getDevice\"") != std::string::npos &&
                line.find("method=\"GET\"") != std::string::npos && line.find("code=\"500\"") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(hasSeries("tavro_api_requests_total")) << m.body;
    // The _count line appears once for each label set, so it is simpler to look for than the
    // metric's other lines.
    EXPECT_TRUE(hasSeries("tavro_api_request_duration_seconds_count")) << m.body;
}

// ---- body limit

class SmallBodyLimit : public APITest {
    void configure(APIOptions& o) override { o.maxBodyBytes = 4096; }
};

TEST_F(SmallBodyLimit, LargerBodiesAre413AndStoreNothing) {
    auto s = admin();
    // The 5000 characters and the 12 bytes of JSON around them make 5012 bytes, which is over the
    // 4096 set in configure().
    std::string label(5000, 'x');
    std::string body = R"({"label":")" + label + R"("})";
    // A chunked request announces no length, so the server has to count bytes as they arrive. The
    // plain one can be refused from its Content-Length header.
    for (bool chunked : {false, true}) {
        ClientOptions o;
        o.chunked = chunked;
        auto r = srv->req("PUT", "/api/v1/devices/BIG", s.sessionHeaders(), body, o);
        EXPECT_EQ(r.status, 413) << "chunked=" << chunked << " " << r.error;
    }
    // A claimed length beyond the limit is refused before any body is read.
    ClientOptions claim;
    // This claims 2^40 bytes while the body is "{}". A server that waited for the rest before
    // answering would not get it.
    claim.contentLength = 1ull << 40;
    EXPECT_EQ(srv->req("PUT", "/api/v1/devices/BIG", s.sessionHeaders(), "{}", claim).status, 413);
    EXPECT_FALSE(db->GetDevice("BIG"));
    // Within the limit all is well.
    EXPECT_EQ(srv->req("PUT", "/api/v1/devices/BIG", s.sessionHeaders(), R"({"label":"small"})").status, 200);
}

// ---- CORS

TEST_F(APITest, CORSPreflightForTheDevelopmentOrigins) {
    // The variants below replace entries by position, 0 for the origin and 2 for the requested
    // headers, so the order of this list matters.
    HeaderList ok = {{"Origin", "http://localhost:8080"},
                     {"Access-Control-Request-Method", "PUT"},
                     {"Access-Control-Request-Headers", "Authorization, X-CSRF-Token, Content-Type"}};
    auto r = srv->req("OPTIONS", "/api/v1/devices/X", ok);
    EXPECT_LT(r.status, 300);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://localhost:8080");
    EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "true");

    HeaderList other = ok;
    other[2].second = "X-Something-Else";
    // A refused preflight is recognised by the missing Allow-Origin header, not by its status.
    EXPECT_EQ(srv->req("OPTIONS", "/api/v1/devices/X", other).header("Access-Control-Allow-Origin"), "");
    HeaderList foreign = ok;
    foreign[0].second = "http://evil.example";
    EXPECT_EQ(srv->req("OPTIONS", "/api/v1/devices/X", foreign).header("Access-Control-Allow-Origin"), "");

    // Simple requests: headers added for the allowed origin only.
    EXPECT_EQ(srv->req("GET", "/api/v1/system", {{"Origin", "http://127.0.0.1:8080"}}).header("Access-Control-Allow-Origin"),
              "http://127.0.0.1:8080");
    auto r2 = srv->req("GET", "/api/v1/system", {{"Origin", "http://evil.example"}});
    // A foreign origin still gets its answer. Leaving out the header is what makes a browser keep
    // that answer from the page.
    EXPECT_EQ(r2.status, 200);
    EXPECT_FALSE(r2.has("Access-Control-Allow-Origin"));
}

// ---- static files

class StaticFiles : public APITest {
protected:
    // Members are initialised in the order they are declared, so tmp_ must stay before base and
    // base before root.
    TempDir tmp_{"tavro-static-"};
    fs::path base = tmp_.path();
    fs::path root = base / "build";
    void configure(APIOptions& o) override {
        fs::create_directories(root / "assets");
        fs::create_directories(root / "empty");
        // Each ofstream is a temporary that closes at the end of its statement, so the files are
        // complete before newDirFS() is given the directory.
        std::ofstream(root / "index.html") << "<!doctype html><title>GUI</title>";
        std::ofstream(root / "assets" / "app.js") << "console.log('0123456789');";
        std::ofstream(root / "assets" / "noext") << "<html><body>sniffed</body></html>";
        // The file lies one level above the served root. Two links inside the root lead out to it:
        // link.txt directly, and up through the parent directory.
        std::ofstream(base / "secret.txt") << "TOP SECRET";
        fs::create_symlink(base / "secret.txt", root / "link.txt");
        fs::create_directory_symlink(base, root / "up");
        o.assets = newDirFS(root.string());
    }
};

TEST_F(StaticFiles, ServesIndexTypesEtagsAndRanges) {
    auto r = srv->req("GET", "/");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<!doctype html><title>GUI</title>");
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    // The tag is the program version in quotes and says nothing about the file, so the value
    // checked for the index page also serves for app.js below.
    std::string tag = "\"" + api::programVersion() + "\"";
    EXPECT_EQ(r.header("ETag"), tag);
    EXPECT_EQ(r.header("Cache-Control"), "public, max-age=600, must-revalidate");
    ASSERT_TRUE(r.has("Last-Modified"));

    r = srv->req("GET", "/assets/app.js");
    EXPECT_EQ(r.header("Content-Type"), "text/javascript; charset=utf-8");
    // With no extension to go by, the type is taken from the content, which starts with an html
    // tag.
    EXPECT_EQ(srv->req("GET", "/assets/noext").header("Content-Type"), "text/html; charset=utf-8");

    // The version's tag gives 304; another version's tag the file.
    r = srv->req("GET", "/assets/app.js", {{"If-None-Match", tag}});
    EXPECT_EQ(r.status, 304);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(srv->req("GET", "/assets/app.js", {{"If-None-Match", "\"0.0.1\""}}).status, 200);

    auto lm = srv->req("GET", "/assets/app.js").header("Last-Modified");
    EXPECT_EQ(srv->req("GET", "/assets/app.js", {{"If-Modified-Since", lm}}).status, 304);
    EXPECT_EQ(srv->req("GET", "/assets/app.js", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status, 200);

    // The script is 26 bytes long: 12 for "console.log(", a quote at offset 12, the digits at 13
    // to 22, and three closing characters. So "bytes=-3" gives the end of the text, and a start of
    // 100 lies outside it and gives 416.
    r = srv->req("GET", "/assets/app.js", {{"Range", "bytes=13-22"}});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, "0123456789");
    EXPECT_EQ(r.header("Content-Range"), "bytes 13-22/26");
    EXPECT_EQ(srv->req("GET", "/assets/app.js", {{"Range", "bytes=-3"}}).body, "');");
    EXPECT_EQ(srv->req("GET", "/assets/app.js", {{"Range", "bytes=100-"}}).status, 416);

    // Directories: a redirect to the slash form, a listing without index.html.
    r = srv->req("GET", "/assets");
    EXPECT_EQ(r.status, 301);
    // The target is relative: seen from /assets, "assets/" resolves to /assets/.
    EXPECT_EQ(r.header("Location"), "assets/");
    r = srv->req("GET", "/assets/");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<a href=\"app.js\">app.js</a>"), std::string::npos);
    EXPECT_EQ(srv->req("GET", "/missing.js").status, 404);
}

TEST_F(StaticFiles, NoPathLeavesTheServedRoot) {
    // The attempts mix plain and percent-encoded dots, encoded slashes, a backslash and both
    // symbolic links, because each form may be decoded or resolved at a different step.
    const char* attempts[] = {
        "/../secret.txt",         "/%2e%2e/secret.txt",      "/..%2fsecret.txt",  "/assets/..%2f..%2fsecret.txt",
        "/assets/%2e%2e/%2e%2e/secret.txt", "/link.txt", "/up/secret.txt", "/%2e%2e%2fsecret.txt", "/..\\secret.txt",
        "/assets/../../../../etc/passwd",
    };
    for (const char* p : attempts) {
        auto r = srv->req("GET", p);
        EXPECT_NE(r.status, 200) << p;
        EXPECT_EQ(r.body.find("TOP SECRET"), std::string::npos) << p;
        // On Unix the password file normally has an entry starting with "root:", so this catches
        // the last attempt in the list.
        EXPECT_EQ(r.body.find("root:"), std::string::npos) << p;
        // A redirect, if any, stays inside the root.
        if (r.status == 301) {
            auto loc = r.header("Location");
            // A relative target gets a leading slash so that it can be sent as a request path.
            auto follow = srv->req("GET", loc.starts_with("/") ? loc : "/" + loc);
            EXPECT_EQ(follow.body.find("TOP SECRET"), std::string::npos) << p << " -> " << loc;
        }
    }
}

// ---- diagnostics

TEST_F(APITest, DiagnosticsNeedAUserAndListRunningServices) {
    EXPECT_EQ(srv->req("GET", "/debug/pprof/").status, 401);
    auto s = admin();
    auto r = srv->req("GET", "/debug/pprof/", s.bearerHeaders());
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("tasks"), std::string::npos);
    r = srv->req("GET", "/debug/pprof/tasks?debug=1", s.bearerHeaders());
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"service\":\"api\""), std::string::npos) << r.body;
    // "uordblks" is a field of glibc's mallinfo and "VmRSS" a line of the Linux process status, so
    // these two checks depend on that platform.
    r = srv->req("GET", "/debug/pprof/heap", s.bearerHeaders());
    EXPECT_NE(r.body.find("uordblks"), std::string::npos);
    r = srv->req("GET", "/debug/pprof/process", s.bearerHeaders());
    EXPECT_NE(r.body.find("VmRSS"), std::string::npos);
    // A viewer without any permission is a user too.
    auto v = login("viewer", kViewerPassword);
    EXPECT_EQ(srv->req("GET", "/debug/pprof/", v.bearerHeaders()).status, 200);
}

}  // namespace
}  // namespace tavro::testing

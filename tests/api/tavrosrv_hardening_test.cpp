// The real tavrosrv binary as a hostile or careless client meets it: request
// framing and limits byte by byte with the fate of each connection, error
// texts about huge inputs, a stop by signal right after changes, sessions of
// deleted and demoted users, and password guessing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "common/format.hpp"
#include "common/json.hpp"
#include "rawclient.hpp"
#include "store/ramdb.hpp"
#include "tavrosrv_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tavro::testing {
namespace {

const std::string kPassword = "hardening-admin-secret";

class Hardening : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tavrosrv-hard-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Starts the server and logs the administrator in.
    std::unique_ptr<TavrosrvProcess> start() {
        auto srv = std::make_unique<TavrosrvProcess>(dir, std::vector<std::string>{"--initial-admin-password", kPassword});
        port = srv->waitForPort();
        EXPECT_NE(port, 0) << srv->log();
        token = loginToken("admin", kPassword);
        return srv;
    }
    std::string loginToken(const std::string& user, const std::string& pw) {
        auto r = httpRequest(port, "POST", "/api/v1/login", {}, strprintf(R"({"userID":%q,"password":%q})", user, pw));
        EXPECT_EQ(r.status, 200) << r.body << r.error;
        auto v = parseJSON(r.body);
        return v && v->isObject() && v->find("token") ? v->find("token")->asString() : std::string();
    }
    HTTPResult call(const std::string& method, const std::string& path, const std::string& body = {}) {
        return httpRequest(port, method, path, {{"Authorization", "Bearer " + token}}, body);
    }

    std::string dir;
    uint16_t port = 0;
    std::string token;
};

// Each raw request with the answers it gets on one connection and whether the
// server then ends the connection or serves the next request on it.
TEST_F(Hardening, RequestFramingAndLimitsByteByByte) {
    auto srv = start();
    ASSERT_NE(port, 0);
    const std::string auth = "Authorization: Bearer " + token + "\r\n";
    const std::string smuggled = "GET /api/v1/system HTTP/1.1\r\nHost: x\r\n\r\n";
    auto withBoth = [&](const std::string& te) {
        return "POST /api/v1/system HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + te + "\r\nContent-Length: " +
               std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled;
    };
    // 30 MB bodies whose decoding fails on the first value.
    std::string hugeTime = R"({"createdAt":"2020-)" + std::string(30'000'000, 'x') + "\"}";
    std::string hugeNumber = R"({"apiPort":1)" + std::string(30'000'000, '0') + "}";
    auto putDevice = [&](const std::string& body) {
        return "PUT /api/v1/devices/DEV HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    struct Case {
        std::string name;
        std::string request;
        std::vector<int> statuses;
        bool closed;         // the server ends the connection after the answers
        std::string answer;  // the last answer's body begins with this
    } cases[] = {
        {"Transfer-Encoding chunked, identity with Content-Length", withBoth("chunked, identity"), {400}, true,
         "400 Bad Request: both Transfer-Encoding and Content-Length"},
        {"Transfer-Encoding xchunked with Content-Length", withBoth("xchunked"), {400}, true, "400 Bad Request: both"},
        {"Transfer-Encoding gzip with Content-Length", withBoth("gzip"), {400}, true, "400 Bad Request: both"},
        {"Transfer-Encoding identity with Content-Length", withBoth("identity"), {400}, true, "400 Bad Request: both"},
        {"unknown Transfer-Encoding alone", "POST /api/v1/system HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
         {400}, true, "400 Bad Request: unsupported transfer encoding: \"gzip\""},
        {"gzip before chunked", "POST /api/v1/system HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         {400}, true, "400 Bad Request: unsupported transfer encoding: \"gzip, chunked\""},
        {"chunked in HTTP/1.0", "POST /api/v1/system HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {400}, true,
         "400 Bad Request: Transfer-Encoding in an HTTP/1.0 request"},
        {"HTTP/1.1 without Host", "GET /api/v1/system HTTP/1.1\r\n\r\n", {400}, true, "400 Bad Request: missing required Host header"},
        {"two Host fields", "GET /api/v1/system HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {400}, true,
         "400 Bad Request: too many Host headers"},
        {"chunked body", "POST /api/v1/system HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" + smuggled,
         {200, 200}, false, "{"},
        {"HTTP/1.0 without Host", "GET /api/v1/system HTTP/1.0\r\n\r\n", {200}, true, "{"},
        {"header value of 60,000 bytes", "GET /api/v1/system HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(60000, 'v') + "\r\n\r\n",
         {200}, false, "{"},
        {"header value of 70,000 bytes", "GET /api/v1/system HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'v') + "\r\n\r\n",
         {431}, true, "431 Request Header Fields Too Large"},
        {"30 MB time in a device", putDevice(hugeTime), {500}, false,
         "parsing time \"2020-" + std::string(59, 'x') + "\"... (30000005 bytes) as \"2006-01-02T15:04:05Z07:00\": cannot parse"},
        {"30 MB number in a device", putDevice(hugeNumber), {500}, false,
         "json: cannot unmarshal number \"1" + std::string(63, '0') + "\"... (30000001 bytes) into Go value of type float64"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient cl(port, RawClientOptions{.tls = true, .recvTimeoutSeconds = 30});
        ASSERT_TRUE(cl.ok());
        ASSERT_TRUE(cl.send(c.request));
        std::string last;
        for (size_t i = 0; i < c.statuses.size(); ++i) {
            last = cl.readResponse();
            EXPECT_EQ(statusOf(last), c.statuses[i]) << "answer " << i << ": " << last.substr(0, 300);
        }
        EXPECT_TRUE(bodyOf(last).starts_with(c.answer)) << bodyOf(last).substr(0, 300);
        EXPECT_LT(last.size(), 1000u);
        if (c.closed) {
            EXPECT_TRUE(cl.serverClosed());
        } else {
            ASSERT_TRUE(cl.send("GET /api/v1/system HTTP/1.1\r\nHost: x\r\n\r\n"));
            EXPECT_EQ(statusOf(cl.readResponse()), 200);
        }
    }
    EXPECT_EQ(call("GET", "/api/v1/devices").body, "[]\n");
}

// A service manager stops the server with SIGTERM right after changes, and
// Ctrl-C sends SIGINT: the request in flight finishes, nothing accepted is
// lost, and the process says what it does and exits 0.
class StopOnSignal : public Hardening, public ::testing::WithParamInterface<int> {};
INSTANTIATE_TEST_SUITE_P(Signals, StopOnSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

TEST_P(StopOnSignal, FinishesInFlightRequestsAndWritesTheDatabase) {
    auto srv = start();
    ASSERT_NE(port, 0);
    for (int i = 0; i < 100; ++i) {
        auto r = call("PUT", strprintf("/api/v1/devices/DEV-%03d", i), strprintf(R"({"label":"device %d"})", i));
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // One more request has its header in when the signal comes (the server
    // has answered "100 Continue"); its body follows the signal.
    std::string body = R"({"label":"in flight"})";
    RawClient cl(port, RawClientOptions{.tls = true, .recvTimeoutSeconds = 30});
    ASSERT_TRUE(cl.ok());
    ASSERT_TRUE(cl.send("PUT /api/v1/devices/DEV-LAST HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                        "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    EXPECT_TRUE(cl.readResponse().starts_with("HTTP/1.1 100 Continue\r\n"));

    srv->signal(GetParam());
    std::string name = GetParam() == SIGTERM ? "SIGTERM" : "SIGINT";
    ASSERT_TRUE(srv->waitForLog("Received " + name + ": stopping")) << srv->log();
    ASSERT_TRUE(cl.send(body));
    auto answer = cl.readResponse();
    EXPECT_EQ(statusOf(answer), 200) << answer;
    EXPECT_TRUE(cl.serverClosed());

    EXPECT_EQ(srv->wait(60s), 0) << srv->log();
    std::string log = srv->log();
    size_t at = 0;
    for (std::string step : {"Received " + name + ": stopping",
                             std::string("Stopping api: no new connections; requests in flight get up to 5s to finish"),
                             std::string("Stopped api"), std::string("Stopping devicePoller"), std::string("Stopped devicePoller"),
                             "Writing the database to " + dir + "/home/tavro.db", std::string("Database written; exiting")}) {
        size_t found = log.find(step, at);
        EXPECT_NE(found, std::string::npos) << step << " (in order) in:\n" << log;
        if (found != std::string::npos) at = found + step.size();
    }

    auto db = newRAMDB(dir + "/home/tavro.db", "");
    ASSERT_TRUE(db) << db.error().message();
    auto devices = (*db)->ListDevices();
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->size(), 101u);
    EXPECT_TRUE((*db)->GetDevice("DEV-LAST"));
    EXPECT_EQ((*db)->GetDevice("DEV-099").value().Label, "device 99");
}

// A browser session names its user; whether that user still exists and what
// they may do is looked up at every request.
TEST_F(Hardening, SessionsFollowTheLiveUserRecord) {
    auto srv = start();
    ASSERT_NE(port, 0);
    ASSERT_EQ(call("PUT", "/api/v1/users/eve", R"({"password":"eve-password-1","permissions":{"editUsers":true}})").status, 204);
    ASSERT_EQ(call("PUT", "/api/v1/users/dan", R"({"password":"dan-password-1","permissions":{"editDevices":true}})").status, 204);
    struct Session {
        HeaderList headers;
    };
    auto sessionOf = [&](const std::string& user, const std::string& pw) {
        auto r = httpRequest(port, "POST", "/api/v1/login", {}, strprintf(R"({"userID":%q,"password":%q})", user, pw));
        EXPECT_EQ(r.status, 200) << r.body;
        std::string cookies, csrf;
        for (auto& c : r.headerValues("Set-Cookie")) {
            std::string pair = c.substr(0, c.find(';'));
            cookies += (cookies.empty() ? "" : "; ") + pair;
            if (pair.starts_with("tavro-csrf-token=")) csrf = pair.substr(pair.find('=') + 1);
        }
        return HeaderList{{"Cookie", cookies}, {"X-CSRF-Token", csrf}};
    };
    auto eve = sessionOf("eve", "eve-password-1");
    auto dan = sessionOf("dan", "dan-password-1");
    EXPECT_EQ(httpRequest(port, "GET", "/api/v1/users", eve).status, 200);
    EXPECT_EQ(httpRequest(port, "PUT", "/api/v1/devices/D1", dan, "{}").status, 200);

    // eve is deleted: her session can neither read nor bring the account back
    // nor make another administrator.
    ASSERT_EQ(call("DELETE", "/api/v1/users/eve").status, 204);
    EXPECT_EQ(httpRequest(port, "GET", "/api/v1/user", eve).status, 401);
    EXPECT_EQ(httpRequest(port, "PUT", "/api/v1/user", eve, R"({"password":"new-password-1"})").status, 401);
    EXPECT_EQ(httpRequest(port, "PUT", "/api/v1/users/mallory",
                          eve, R"({"password":"mallory-pass-1","permissions":{"editUsers":true,"editDevices":true}})")
                  .status,
              401);
    EXPECT_EQ(call("GET", "/api/v1/users/eve").status, 500);
    EXPECT_EQ(call("GET", "/api/v1/users/mallory").status, 500);

    // dan is demoted, then promoted: his session follows at once.
    ASSERT_EQ(call("PUT", "/api/v1/users/dan", R"({"permissions":{}})").status, 204);
    auto r = httpRequest(port, "PUT", "/api/v1/devices/D2", dan, "{}");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Unauthorized\n");
    EXPECT_EQ(httpRequest(port, "GET", "/api/v1/devices", dan).status, 200);
    ASSERT_EQ(call("PUT", "/api/v1/users/dan", R"({"permissions":{"editTemplates":true}})").status, 204);
    EXPECT_EQ(httpRequest(port, "POST", "/api/v1/templates", dan, R"({"op":"set"})").status, 200);
    EXPECT_EQ(call("GET", "/api/v1/devices/D2").status, 500);
}

// Guessing passwords: after a few failures per address and per user ID the
// server refuses further tries for a growing while without checking them,
// so a flood costs nothing and a user logging in from where they did before
// gets in; a success elsewhere does not give the guesser fresh tries.
TEST_F(Hardening, FailedLoginsAreThrottled) {
    auto srv = start();
    ASSERT_NE(port, 0);
    auto login = [&](const std::string& from, const std::string& user, const std::string& pw) {
        ClientOptions o;
        o.sourceAddress = from;
        return httpRequest(port, "POST", "/api/v1/login", {}, strprintf(R"({"userID":%q,"password":%q})", user, pw), o);
    };
    // (start() logged in from 127.0.0.1.)
    ASSERT_EQ(login("127.0.0.2", "admin", kPassword).status, 200);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login("127.0.0.5", "admin", "guess-" + std::to_string(i)).status, 401) << i;
    auto r = login("127.0.0.5", "admin", "guess-5");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, "Too Many Requests\n");
    EXPECT_EQ(r.header("Retry-After"), "1");
    // Now not even the right password gets in from there, nor from an
    // address the user has not logged in from; from the known one it does.
    EXPECT_EQ(login("127.0.0.5", "admin", kPassword).status, 429);
    EXPECT_EQ(login("127.0.0.3", "admin", kPassword).status, 429);
    EXPECT_EQ(login("127.0.0.2", "admin", kPassword).status, 200);
    // That success leaves the user ID's count to the guesses: a new address
    // still waits (at most the cap), and the guesser gets no fresh tries.
    EXPECT_EQ(login("127.0.0.3", "admin", kPassword).status, 429);
    EXPECT_EQ(login("127.0.0.6", "admin", "guess-6").status, 429);

    // A flood of guesses from two addresses, one at the administrator, one
    // at names: almost all are refused unchecked, and a login goes through
    // in the middle of it.
    std::atomic<int> checked{0}, refused{0}, other{0};
    auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> flood;
    for (int t = 0; t < 16; ++t) {
        flood.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                auto res = t % 2 ? login("127.0.0.5", "admin", "flood") : login("127.0.0.4", strprintf("user%d-%d", t, i), "flood");
                (res.status == 401 ? checked : res.status == 429 ? refused : other)++;
            }
        });
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(login("127.0.0.2", "admin", kPassword).status, 200);
    for (auto& th : flood) th.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(checked + refused, 400);
    // 5 free tries at 127.0.0.4, then one per wait (1, 2, 4, 8, 16, then
    // every 30 s) at each address; 127.0.0.5 was throttled already.
    int bound = 5 + 2 * (5 + static_cast<int>(seconds / 30) + 1);
    EXPECT_LE(checked.load(), bound) << seconds << " s";

    std::string log = srv->log();
    EXPECT_NE(log.find("Throttling logins from 127.0.0.5 after 5 failed attempts"), std::string::npos) << log;
    EXPECT_NE(log.find("Throttling logins for \"admin\" after 5 failed attempts"), std::string::npos) << log;
    EXPECT_NE(log.find("Throttling logins from 127.0.0.4 after 5 failed attempts"), std::string::npos) << log;
}

}  // namespace
}  // namespace tavro::testing

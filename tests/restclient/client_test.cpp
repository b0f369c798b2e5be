// The REST client against a scripted server on loopback: what each operation
// sends (method, path, body, token) and makes of the answer (status rules,
// records, errors), the verbose trace, and HTTPS trust.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <fstream>
#include <mutex>
#include <thread>

#include "net/http.hpp"
#include "net/server.hpp"
#include "restclient/client.hpp"
#include "selfsigned.hpp"
#include "tempdir.hpp"

namespace tavro::restclient {
namespace {

namespace asio = boost::asio;

// One request as the handler of ScriptedServer copied it, for the test thread to compare later.
// The flag is kept apart from the text so that a missing Authorization header can be told from an
// empty one.
struct Seen {
    std::string method, target, body, authorization;
    bool hasAuthorization = false;
};

// Answers every request with the scripted status and body and keeps what it
// was sent.
class ScriptedServer {
public:
    // Listens on a port the system picks (port 0), so tests can't collide, and serves from a
    // thread of its own; with a certificate it speaks TLS. If listening fails it throws before the
    // thread exists, so nothing is left to join.
    explicit ScriptedServer(std::optional<testing::CertPair> cert = std::nullopt) {
        net::ServerOptions o;
        o.listenAddress = "127.0.0.1:0";
        if (cert) o.tls = net::TLSSettings{cert->certPEM, cert->keyPEM, "1.2"};
        auto s = net::Server::listen(io_.get_executor(), std::move(o), [this](net::Request& req, net::Response& res) -> asio::awaitable<void> {
            // The handler runs on thread_ while the test thread calls answer() and seen(), so the
            // three scripted and recorded fields are touched only under mu_. The lock may be held
            // to the end because this coroutine has no co_await; one added here would suspend with
            // the mutex locked.
            std::lock_guard lock(mu_);
            // Recorded before the answer goes out, so once a client has its answer, seen() already
            // includes the request.
            seen_.push_back({req.method, req.target, req.body, req.headers.get("Authorization"), req.headers.has("Authorization")});
            res.status = status_;
            res.body = body_;
            if (!body_.empty()) res.headers.set("Content-Type", "application/json; charset=utf-8");
            co_return;
        });
        if (!s) throw std::runtime_error(s.error().message());
        server_ = std::move(*s);
        // The coroutine is spawned before the thread starts so that io_.run() finds work; with
        // nothing queued, run() would return at once and the server would never answer.
        served_ = asio::co_spawn(io_, server_->serve(), asio::use_future);
        thread_ = std::thread([this] { io_.run(); });
    }
    // The order matters: ask the server to stop, give serve() up to ten seconds to finish while
    // the thread still runs it, then make run() return even if work remains. The join comes last
    // and can't be left out, since destroying a joinable std::thread ends the process.
    ~ScriptedServer() {
        server_->stop();
        served_.wait_for(std::chrono::seconds(10));
        io_.stop();
        thread_.join();
    }
    // Has no slash at the end, so a path can be appended directly. The port is the one the system
    // chose when listening.
    std::string url(const char* scheme = "http") const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(server_->port()); }
    // Sets the reply for every request from now on, until the next call, so it must come before
    // the operation it is meant for.
    void answer(int status, std::string body) {
        std::lock_guard lock(mu_);
        status_ = status;
        body_ = std::move(body);
    }
    // Returns a copy made under the lock, which the caller can read at leisure while the handler
    // may still append to seen_.
    std::vector<Seen> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    // Declared first and therefore destroyed last, after the server and the future that were built
    // on its executor.
    asio::io_context io_;
    std::unique_ptr<net::Server> server_;
    std::future<Status> served_;
    std::thread thread_;
    std::mutex mu_;
    int status_ = 200;
    std::string body_;
    std::vector<Seen> seen_;
};

// Runs client operations on one io_context, which the client's kept
// connection needs to outlive.
class Runner {
public:
    // Runs one operation to its end on the calling thread and hands back its result. An exception
    // thrown inside the operation comes out of get() here, in the test that started it.
    template <class T>
    T run(asio::awaitable<T> op) {
        auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
        // A run() that ended for lack of work leaves the context stopped. Without the restart, the
        // second operation's run() would return immediately and get() would wait forever.
        io_.restart();
        io_.run();
        return f.get();
    }

private:
    asio::io_context io_;
};

// An outcome as one text: "error: <message>", "ok" or the result's JSON.
template <class T>
std::string outcome(const Result<T>& r) {
    if (!r) return "error: " + r.error().message();
    // A string result, such as the token from Login, is returned bare. Encoded as JSON it would
    // carry quotes, and the login row could not simply expect TOK.
    if constexpr (std::is_same_v<T, std::string>) return *r;
    else return encodeJSON(*r, "");
}
std::string outcome(const Status& s) { return s ? "ok" : "error: " + s.error().message(); }

// One operation, the reply scripted for it, the request it must send and the outcome it must give.
// A want that ends in "*" fixes only the text before the star. An empty body means "must be empty"
// for GET and DELETE, but "not compared" for POST and PUT.
struct Case {
    const char* name;
    std::function<std::string(Client&, Runner&)> call;
    int status;            // the server's answer
    std::string answer;
    std::string method;    // what the client must send
    std::string target;
    std::string body;
    std::string want;      // the outcome
};

// Turns a function that starts any client operation into the uniform call of a Case: f makes the
// awaitable, the Runner drives it and outcome() flattens the result, whatever its type, to text. f
// is copied into the lambda because the table outlives the expression that made it.
template <class F>
std::function<std::string(Client&, Runner&)> op(F f) {
    return [f](Client& c, Runner& r) { return outcome(r.run(f(c))); };
}

// Mixes spellings and strangers on purpose of the device row: "APIPORT" must land in apiPort, the
// device ID is given twice and must come out as DEV-1, and apiReverseHTTP and unknown must vanish.
// The members are also out of order, while the expected text has them in the client's order.
const std::string kDeviceAnswer = R"({"APIPORT": 22000, "deviceid": "DEV", "apiReverseHTTP": true, "deviceID": "DEV-1",
    "createdAt": "2024-05-06T07:08:09.5+02:00", "tags": ["a"], "unknown": {"x": 1}, "apiKey": "k"})";

TEST(RestClient, OperationsSendAndReadAsTheServerExpects) {
    Template t0;
    t0.Label = "L";
    t0.Op = "set";
    t0.Key = "options.x";
    t0.Template = "<1>";
    // Differs from t0 in the ID alone, which decides how SetTemplate sends it: without an ID it is
    // a POST to the collection, with ID 7 a PUT to /api/v1/templates/7.
    Template t7 = t0;
    t7.ID = 7;
    Device dev;
    dev.DeviceID = "DEV-9";
    dev.APIKey = "key";
    dev.APIPort = 8384;
    // The client does send this tag: the row that sets the device expects it in the PUT body.
    dev.Tags = {"ignored"};
    const std::string t0Body = "{\n  \"createdAt\": \"0001-01-01T00:00:00Z\",\n  \"updatedAt\": \"0001-01-01T00:00:00Z\",\n"
                               "  \"label\": \"L\",\n  \"priority\": 0,\n  \"key\": \"options.x\",\n  \"op\": \"set\",\n"
                               "  \"template\": \"\\u003c1\\u003e\"\n}";
    // substr(2) drops the opening brace and its newline, so "id" takes the first place and the
    // other members follow unchanged.
    const std::string t7Body = "{\n  \"id\": 7,\n" + t0Body.substr(2);

    // Rules the rows pin down: reads accept 200 but not 204, while writes accept both. A folder ID
    // is a path segment, with ';', ',' and blanks escaped but ':' and '@' kept, unless it has a
    // slash; then it moves to the query, so "a/b" becomes ?folderID=a%2Fb. In a query a blank
    // turns into '+'. The alloc value 9007199254740993 is 2^53 + 1, which a double can't hold, so
    // integers must not pass through floating point on their way.
    std::vector<Case> cases = {
        {"login", op([](Client& c) { return c.Login("Someone", "pw"); }), 200, R"({"result":"ok","token":"TOK"})", "POST",
         "/api/v1/login", "{\n  \"UserID\": \"Someone\",\n  \"Password\": \"pw\"\n}", "TOK"},
        {"login without token", op([](Client& c) { return c.Login("u", "p"); }), 200, R"({"result":"ok"})", "POST",
         "/api/v1/login", "", "error: no token"},
        {"login refused", op([](Client& c) { return c.Login("u", "p"); }), 401, "Denied\n", "POST", "/api/v1/login", "",
         "error: 401 Unauthorized"},
        {"device: names folded, unknown members dropped, members in order",
         op([](Client& c) { return c.GetDevice("DEV-1"); }), 200, kDeviceAnswer, "GET", "/api/v1/devices/DEV-1", "",
         R"({"deviceID":"DEV-1","createdAt":"2024-05-06T07:08:09.5+02:00","updatedAt":"0001-01-01T00:00:00Z","apiKey":"k","apiPort":22000,"tags":["a"]})"},
        {"device without its key, as a user who may not edit devices reads it: no key shown, not even an empty one",
         op([](Client& c) { return c.GetDevice("DEV-1"); }), 200, R"({"deviceID": "DEV-1", "apiKeySet": true, "apiPort": 8384})", "GET",
         "/api/v1/devices/DEV-1", "",
         R"({"deviceID":"DEV-1","createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z","apiKeySet":true,"apiPort":8384})"},
        {"device with blank in its ID", op([](Client& c) { return c.GetDevice("A B"); }), 200, "{}", "GET",
         "/api/v1/devices/A%20B", "", R"({"deviceID":"","createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z","apiKey":"","apiPort":0})"},
        {"member of the wrong type", op([](Client& c) { return c.GetDevice("D"); }), 200, R"({"apiPort": "22000"})", "GET",
         "/api/v1/devices/D", "", "error: json: cannot unmarshal string into Device.apiPort of type integer"},
        {"fraction for an integer", op([](Client& c) { return c.GetDeviceStatus("D"); }), 200, R"({"uptime": 1.5})", "GET",
         "/api/v1/devices/D/status", "", "error: json: cannot unmarshal number 1.5 into DeviceStatus.uptime of type integer"},
        {"status", op([](Client& c) { return c.GetDeviceStatus("D"); }), 200,
         R"({"alloc": 9007199254740993, "cpuPercent": 2, "goRoutines": 3, "Device": "x"})", "GET", "/api/v1/devices/D/status", "",
         R"({"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z","alloc":9007199254740993,"cpuPercent":2,"discoveryEnabled":false,"discoveryMethods":0,"goRoutines":3,"pathSeparator":"","sys":0,"tilde":"","uptime":0})"},
        {"version of a device", op([](Client& c) { return c.GetDeviceVersion("D"); }), 200, R"({"os": "linux"})", "GET",
         "/api/v1/devices/D/version", "",
         R"({"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z","arch":"","codename":"","longVersion":"","os":"linux","version":""})"},
        {"set device: only the client's members", op([dev](Client& c) { return c.SetDevice(dev); }), 204, "", "PUT",
         "/api/v1/devices/DEV-9",
         "{\n  \"deviceID\": \"DEV-9\",\n  \"createdAt\": \"0001-01-01T00:00:00Z\",\n  \"updatedAt\": \"0001-01-01T00:00:00Z\",\n"
         "  \"apiKey\": \"key\",\n  \"apiPort\": 8384,\n  \"tags\": [\n    \"ignored\"\n  ]\n}",
         "ok"},
        {"delete answered 204", op([](Client& c) { return c.DeleteDevice("D"); }), 204, "", "DELETE", "/api/v1/devices/D", "", "ok"},
        {"write answered 200", op([](Client& c) { return c.DeleteDevice("D"); }), 200, "{}\n", "DELETE", "/api/v1/devices/D", "", "ok"},
        {"write refused", op([](Client& c) { return c.DeleteDevice("D"); }), 500, "device: not found\n", "DELETE",
         "/api/v1/devices/D", "", "error: 500 Internal Server Error"},
        {"read answered 204", op([](Client& c) { return c.ListDeviceTags("D"); }), 204, "", "GET", "/api/v1/devices/D/tags", "",
         "error: 204 No Content"},
        {"read answered 404", op([](Client& c) { return c.ListDevices(); }), 404, "404 page not found\n", "GET",
         "/api/v1/devices", "", "error: 404 Not Found"},
        {"null list", op([](Client& c) { return c.ListDeviceTags("D"); }), 200, "null\n", "GET", "/api/v1/devices/D/tags", "", "null"},
        {"empty list", op([](Client& c) { return c.ListTags(); }), 200, "[]\n", "GET", "/api/v1/tags", "", "[]"},
        {"not JSON", op([](Client& c) { return c.ListTags(); }), 200, "<html>", "GET", "/api/v1/tags", "", "error: *"},
        {"errors", op([](Client& c) { return c.ListDeviceErrors(); }), 200,
         R"([{"deviceID": "A", "error": "boom"}, {"deviceID": "B"}, {"deviceID": "C", "error": null}])", "GET",
         "/api/v1/devices/errors", "",
         R"([{"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z","deviceID":"A","error":"boom"},)"
         R"({"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z","deviceID":"B","error":null},)"
         R"({"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z","deviceID":"C","error":null}])"},
        {"config stage in the path", op([](Client& c) { return c.GetDeviceConfig("D", "pushed"); }), 200,
         R"({"configuration": "{}", "Stage": "pushed", "version": "1.1.9"})", "GET", "/api/v1/devices/D/config/pushed", "",
         R"({"device":"","stage":"pushed","configuration":"{}","hash":"","createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"},
        {"tag a device", op([](Client& c) { return c.SetDeviceTag("D", "t1"); }), 204, "", "PUT", "/api/v1/devices/D/tags/t1", "", "ok"},
        {"untag a device", op([](Client& c) { return c.DeleteDeviceTag("D", "t1"); }), 204, "", "DELETE",
         "/api/v1/devices/D/tags/t1", "", "ok"},
        {"folders", op([](Client& c) { return c.ListFolders(); }), 200, R"([{"folder": "f", "label": "F", "devices": 3}])", "GET",
         "/api/v1/folders", "", R"([{"folder":"f","label":"F"}])"},
        {"folder ID as a path segment", op([](Client& c) { return c.ListDeviceFolderSummaries("x:y@z;1,2 3"); }), 200, "[]", "GET",
         "/api/v1/folders/x:y@z%3B1%2C2%203", "", "[]"},
        {"folder ID with a slash in the query", op([](Client& c) { return c.ListDeviceFolderSummaries("a/b"); }), 200,
         R"([{"device": "D", "folder": "a/b", "needBytes": 5}])", "GET", "/api/v1/folders?folderID=a%2Fb", "",
         R"([{"device":"D","folder":"a/b","createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z","globalBytes":0,)"
         R"("globalDeleted":0,"globalDirectories":0,"globalFiles":0,"globalSymlinks":0,"localBytes":0,"localDeleted":0,)"
         R"("localDirectories":0,"localFiles":0,"localSymlinks":0,"inSyncBytes":0,"inSyncFiles":0,"needBytes":5,)"
         R"("needDeletes":0,"needDirectories":0,"needFiles":0,"needSymlinks":0,"ignorePatterns":false,"sequence":0,"version":0}])"},
        {"folder label", op([](Client& c) { return c.SetFolderLabel("a/b", "AB"); }), 204, "", "PUT",
         "/api/v1/folders?folderID=a%2Fb", "{\n  \"folder\": \"\",\n  \"label\": \"AB\"\n}", "ok"},
        {"device summary", op([](Client& c) { return c.GetDeviceSummary({}); }), 200, R"([{"online": 2}])", "GET",
         "/api/v1/summary/devices", "", R"([{"tag":"","online":2,"offline":0,"inSync":0,"syncing":0,"errored":0,"cfgSynced":0}])"},
        {"device summary of tags", op([](Client& c) { return c.GetDeviceSummary({"x", "y z"}); }), 200, "[]", "GET",
         "/api/v1/summary/devices?tags=x%2Cy+z", "", "[]"},
        {"folder summary", op([](Client& c) { return c.GetFolderSummary(""); }), 200, R"([{"folder": "F", "errored": 1}])", "GET",
         "/api/v1/summary/folders", "", R"([{"folder":"F","online":0,"offline":0,"inSync":0,"syncing":0,"errored":1}])"},
        {"folder summary filtered", op([](Client& c) { return c.GetFolderSummary("a&b=c"); }), 200, "[]", "GET",
         "/api/v1/summary/folders?filter=a%26b%3Dc", "", "[]"},
        {"delete tag", op([](Client& c) { return c.DeleteTag("t"); }), 204, "", "DELETE", "/api/v1/tags/t", "", "ok"},
        {"templates", op([](Client& c) { return c.ListTemplates(); }), 200, R"([{"id": 3, "tags": ["x"], "op": "set"}])", "GET",
         "/api/v1/templates", "",
         R"([{"id":3,"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z","label":"","priority":0,"key":"","op":"set","template":""}])"},
        {"template", op([](Client& c) { return c.GetTemplate(-2); }), 200, "{}", "GET", "/api/v1/templates/-2", "",
         R"({"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z","label":"","priority":0,"key":"","op":"","template":""})"},
        {"new template: posted without id", op([t0](Client& c) { return c.SetTemplate(t0); }), 200, "{}", "POST",
         "/api/v1/templates", t0Body, "ok"},
        {"template 7: put to its path", op([t7](Client& c) { return c.SetTemplate(t7); }), 204, "", "PUT", "/api/v1/templates/7",
         t7Body, "ok"},
        {"delete template", op([](Client& c) { return c.DeleteTemplate(7); }), 204, "", "DELETE", "/api/v1/templates/7", "", "ok"},
        {"template tags", op([](Client& c) { return c.ListTemplateTags(7); }), 200, R"(["a", "b"])", "GET",
         "/api/v1/templates/7/tags", "", R"(["a","b"])"},
        {"tag template", op([](Client& c) { return c.SetTemplateTag(7, "a"); }), 204, "", "PUT", "/api/v1/templates/7/tags/a", "", "ok"},
        {"untag template", op([](Client& c) { return c.DeleteTemplateTag(7, "a"); }), 204, "", "DELETE",
         "/api/v1/templates/7/tags/a", "", "ok"},
        {"evaluate", op([t0](Client& c) { return c.EvaluateTemplate(t0); }), 200, R"({"z": [1, 2.5], "a": {"k": null}})", "POST",
         "/api/v1/templates/evaluate", t0Body, R"({"a":{"k":null},"z":[1,2.5]})"},
        {"evaluate answered 204", op([t0](Client& c) { return c.EvaluateTemplate(t0); }), 204, "", "POST",
         "/api/v1/templates/evaluate", t0Body, "error: *"},
        {"user", op([](Client& c) { return c.GetUser(); }), 200,
         R"({"userID": "u", "hash": "x", "permissions": {"EDITDEVICES": true}, "createdAt": "2020-01-01T00:00:00Z"})", "GET",
         "/api/v1/user", "",
         R"({"userID":"u","name":"","email":"","permissions":{"editUsers":false,"editDevices":true,"editTemplates":false}})"},
        {"users", op([](Client& c) { return c.ListUsers(); }), 200, "[]", "GET", "/api/v1/users", "", "[]"},
        {"server version", op([](Client& c) { return c.GetVersion(); }), 200,
         R"({"version": "1.1.9", "buildTime": "2026-01-02T03:04:05+01:00", "externalAuth": true})", "GET", "/api/v1/system", "",
         R"({"version":"1.1.9","buildTime":"2026-01-02T03:04:05+01:00"})"},
    };

    ScriptedServer server;
    // Declared before the client so that it is destroyed after it, because the client's kept
    // connection lives on the runner's io_context.
    Runner runner;
    Client client(server.url(), {WithToken("secret-token")});
    // The number of requests the server had recorded when the previous row ended.
    size_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.answer(c.status, c.answer);
        std::string got = c.call(client, runner);
        // Cuts the star and compares the start only: "error: *" accepts any text after "error: ",
        // so the wording of the JSON error stays open.
        if (c.want.ends_with("*")) {
            EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << got;
        } else {
            EXPECT_EQ(got, c.want);
        }
        auto seen = server.seen();
        // Growth by exactly one catches both a repeated request and one that was never sent. It
        // must be an ASSERT, since back() on an empty vector is undefined.
        ASSERT_EQ(seen.size(), before + 1);
        const Seen& s = seen.back();
        before = seen.size();
        EXPECT_EQ(s.method, c.method);
        EXPECT_EQ(s.target, c.target);
        // Lets rows such as "login without token" leave out a body that the first login row
        // already checks in full.
        if (!c.body.empty() || c.method == "GET" || c.method == "DELETE") {
            EXPECT_EQ(s.body, c.body);
        }
        // Holds for the login rows too, and for all rows after them: the "TOK" that the first row
        // receives does not replace the token the client was built with.
        EXPECT_EQ(s.authorization, "Bearer secret-token");
    }
}

TEST(RestClient, BaseURLIsJoinedAsTypedAndNoTokenSendsNoHeader) {
    ScriptedServer server;
    Runner runner;
    // The slash at the end of the base is kept, and the path brings its own, so the target starts
    // with two. Nothing tidies the URL.
    Client client(server.url() + "/", {});
    server.answer(200, "[]");
    EXPECT_EQ(outcome(runner.run(client.ListTags())), "[]");
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "//api/v1/tags");
    // Without WithToken the header must be absent, not merely empty, which the text alone might
    // not reveal.
    EXPECT_FALSE(seen[0].hasAuthorization);
}

TEST(RestClient, VerboseTraceShowsExchangesButNeverTheToken) {
    ScriptedServer server;
    Runner runner;
    // Filled by the loggers through a reference and without a lock. That works because the Runner
    // drives the client on this very thread; the server's thread never touches it.
    std::vector<std::string> lines;
    Client client(server.url(), {WithToken("secret-token"), WithVerbose(true),
                                 WithLogger([&](std::string_view l) { lines.emplace_back(l); })});
    std::string base = server.url();

    server.answer(200, "[\n    \"a\"\n]\n");
    ASSERT_TRUE(runner.run(client.ListTags()));
    // Each entry is one call of the logger: ">" marks what was sent, "<" what came back. A body is
    // a single entry with one mark in front, even over several lines, and loses its final newline.
    // A GET has no body and so no entry for one.
    EXPECT_EQ(lines, (std::vector<std::string>{"> GET " + base + "/api/v1/tags", "< 200 OK", "< [\n    \"a\"\n]"}));

    lines.clear();
    server.answer(204, "");
    ASSERT_TRUE(runner.run(client.SetFolderLabel("f", "L")));
    // With a request body there is an entry for it after the request line; the empty 204 answer
    // adds none after the status.
    EXPECT_EQ(lines, (std::vector<std::string>{"> PUT " + base + "/api/v1/folders/f", "> {\n  \"folder\": \"\",\n  \"label\": \"L\"\n}",
                                               "< 204 No Content"}));

    lines.clear();
    server.answer(500, "tag length 300 exceeds maximum 255\n");
    EXPECT_FALSE(runner.run(client.SetDeviceTag("D", "t")));
    // A refused write is traced like any other. The trace is where the server's reason shows up,
    // as the error itself carries only the status.
    EXPECT_EQ(lines, (std::vector<std::string>{"> PUT " + base + "/api/v1/devices/D/tags/t", "< 500 Internal Server Error",
                                               "< tag length 300 exceeds maximum 255"}));

    lines.clear();
    server.answer(200, R"({"token":"new-token"})");
    ASSERT_TRUE(runner.run(client.Login("u", "pw")));
    // Request line, request body, status and answer. The size is asserted because lines[3] is read
    // next.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], R"(< {"token":"new-token"})");
    server.answer(200, "[]");
    // Has a logger but no WithVerbose, so its request must add nothing and the count stays at
    // four.
    Client quiet(server.url(), {WithLogger([&](std::string_view l) { lines.emplace_back(l); })});
    ASSERT_TRUE(runner.run(quiet.ListTags()));
    EXPECT_EQ(lines.size(), 4u);
    // The sections before the login compared their entries in full, so only the four login entries
    // are left to search.
    for (const auto& l : lines) EXPECT_EQ(l.find("secret-token"), std::string::npos) << l;
}

// A server that answers more than the client takes: the operation fails
// with the bound, before the answer is decoded, and the client's next
// request is answered.
TEST(RestClient, AnswersPastTheBoundAreRefused) {
    ScriptedServer server;
    Runner runner;
    // 16 << 20 blanks and two brackets make 16777218 bytes, two more than 16 MiB. The text is
    // still a valid empty list, so the size is the only reason it can fail.
    std::string huge = "[" + std::string(16 << 20, ' ') + "]";
    Client client(server.url(), {});
    server.answer(200, huge);
    auto r = runner.run(client.ListDevices());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Get \"" + server.url() + "/api/v1/devices\": answer larger than 16 MiB");
    // The same client asks again, which shows that a refused answer leaves nothing behind that
    // would be mistaken for the next one.
    server.answer(200, "[]");
    EXPECT_EQ(outcome(runner.run(client.ListDevices())), "[]");

    Client small(server.url(), {WithMaxAnswerBytes(100)});
    // 10 bytes before the token, 100 of token and 2 after it make 112, above the bound of 100. The
    // bound counts the whole answer and not the decoded value, and an uneven bound is reported in
    // bytes rather than MiB.
    server.answer(200, R"({"token":")" + std::string(100, 't') + R"("})");
    EXPECT_EQ(outcome(runner.run(small.Login("u", "pw"))), "error: Post \"" + server.url() + "/api/v1/login\": answer larger than 100 bytes");
    // One byte over the bound. The size is judged before the status rules, so the error names the
    // bound and not the 500.
    server.answer(500, std::string(101, 'e'));
    EXPECT_EQ(outcome(runner.run(small.DeleteTag("t"))), "error: Delete \"" + server.url() + "/api/v1/tags/t\": answer larger than 100 bytes");
    server.answer(200, R"({"token":"t"})");
    EXPECT_EQ(outcome(runner.run(small.Login("u", "pw"))), "t");
}

TEST(RestClient, ConnectionFailuresNameTheRequest) {
    Runner runner;
    // Needs port 9 on loopback to have no listener, since the expected text is that of a refused
    // connection.
    Client client("http://127.0.0.1:9", {});
    auto r = runner.run(client.ListTags());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Get \"http://127.0.0.1:9/api/v1/tags\": dial tcp 127.0.0.1:9: connect: Connection refused");
    // The constructor takes a scheme the client can't speak; the error appears when an operation
    // runs, with the method and full URL in front as for a failed connection.
    Client bad("ftp://x", {});
    auto s = runner.run(bad.DeleteTag("t"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Delete \"ftp://x/api/v1/tags/t\": unsupported protocol scheme \"ftp\"");
}

// HTTPS: the system's store does not know a self-signed server; the file
// named by WithCAFile does, host names are still checked, and the server's
// own PEM file with its "Creator:" header is accepted as it is.
TEST(RestClient, HTTPSTrustsOnlyWhatItIsTold) {
    testing::TempDir dir;
    // The second argument lists the addresses and names the certificate is valid for. This one
    // covers both hosts the table connects to.
    auto good = testing::makeSelfSigned("tavro.test", "IP:127.0.0.1,DNS:localhost");
    auto other = testing::makeSelfSigned("other.test", "IP:127.0.0.1");
    // Names no address at all, so even when its own file makes it trusted, the check of the host
    // must still fail. That separates the two checks.
    auto noSAN = testing::makeSelfSigned("tavro.test");
    // Returns the path so that a table row can write its file in place. The stream is a temporary
    // that closes at the end of its statement, so the text is on disk before the path is handed
    // out.
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir.file(name)) << text;
        return dir.file(name);
    };
    std::string headers = good.certPEM;
    // Puts the headers right after the BEGIN line, found by its newline. The empty line at the end
    // of the inserted text separates them from the encoded certificate.
    headers.insert(headers.find('\n') + 1, "Creator: Tavro 1.1.9\nHostname: tavro.test\n\n");
    struct TLSCase {
        const char* name;
        testing::CertPair served;
        std::string host;
        std::string caFile;  // empty: the system's store
        std::string want;    // "ok" or the end of the error
    };
    std::vector<TLSCase> cases = {
        {"trusted certificate", good, "127.0.0.1", write("good.pem", good.certPEM), "ok"},
        {"trusted by its DNS name", good, "localhost", write("good.pem", good.certPEM), "ok"},
        {"PEM headers of the server's file", good, "127.0.0.1", write("headers.pem", headers), "ok"},
        {"system store", good, "127.0.0.1", "", "failed to verify certificate*"},
        {"another certificate", good, "127.0.0.1", write("other.pem", other.certPEM), "failed to verify certificate*"},
        {"name not in the certificate", noSAN, "127.0.0.1", write("nosan.pem", noSAN.certPEM), "IP address mismatch"},
        {"missing file", good, "127.0.0.1", dir.file("missing.pem"), "No such file or directory"},
        {"not PEM", good, "127.0.0.1", write("junk.pem", "junk"), "no PEM certificate found"},
    };
    Runner runner;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a server with its own certificate. It is declared before the client, so
        // the client is gone by the time the server shuts down.
        ScriptedServer server(c.served);
        server.answer(200, "[]");
        std::vector<Option> opts;
        // Without the option the client falls back on the system's store, which is what the row
        // with an empty caFile is for.
        if (!c.caFile.empty()) opts.push_back(WithCAFile(c.caFile));
        Client client("https://" + c.host + ":" + server.url().substr(server.url().rfind(':') + 1), opts);
        auto r = runner.run(client.ListTags());
        if (c.want == "ok") {
            // The message after << is evaluated only if the check fails, so error() is not called
            // on a result that holds a value.
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            const std::string& m = r.error().message();
            // Here the star means "appears anywhere", unlike in the table of operations, where it
            // marks a prefix. Errors begin with the request and its changing port, so the other
            // rows compare only the end.
            if (c.want.ends_with("*")) EXPECT_NE(m.find(c.want.substr(0, c.want.size() - 1)), std::string::npos) << m;
            else EXPECT_TRUE(m.ends_with(c.want)) << m;
        }
    }
}

}  // namespace
}  // namespace tavro::restclient

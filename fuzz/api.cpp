// The REST API in-process: the input is read as one HTTP request by the
// message reader, its target as the server reads it, and the request is
// served by the API's real handler (CORS filter, router, middleware and
// every route) over an empty database with an administrator. With the
// first byte odd the request carries the administrator's bearer token.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>

#include "api/api.hpp"
#include "common/json.hpp"
#include "net/httpwire.hpp"
#include "store/ramdb.hpp"
#include "support.hpp"

using namespace tavro;
namespace asio = boost::asio;

namespace {

// One instance serves all inputs of a process, so what one request stores in the database can
// still be there for the next.
struct Fixture {
    std::string dir;
    std::shared_ptr<RamDB> db;
    net::Handler handler;
    std::string token;

    Fixture() {
        dir = fuzz::scratchPath(".api");
        std::filesystem::create_directories(dir + "/gui");
        fuzz::writeFile(dir + "/gui/index.html", "<html></html>");
        // The administrator's password has to match the one in the login body below, or no token
        // is obtained.
        auto d = newRAMDB(dir + "/tavro.db", "fuzz-admin-secret");
        fuzz::check(bool(d), "no database");
        db = *d;
        APIOptions o;
        o.db = db;
        o.systemKey = std::string(96, 'k');
        o.logger = [](std::string_view) {};
        o.assets = newDirFS(dir + "/gui");
        auto h = newAPIHandler(std::move(o));
        fuzz::check(bool(h), "no handler");
        handler = std::move(*h);
        net::Response res;
        // The token comes from a real login through the handler under test, so the handler must be
        // in place before this call.
        serve("POST", "/api/v1/login", R"({"userID":"admin","password":"fuzz-admin-secret"})", {}, res);
        auto v = parseJSON(res.body);
        const Value* t = v && v->isObject() ? v->find("token") : nullptr;
        fuzz::check(t && t->isString(), "no token");
        token = t->asString();
    }
    ~Fixture() { std::filesystem::remove_all(dir); }

    // Runs one request to its end on an io_context of its own. The coroutine holds references to
    // req and res, which stay valid because this call returns only after run() does.
    void serve(net::Request& req, net::Response& res) {
        asio::io_context io;
        // The guard keeps run() from returning while the handler waits for something that is not
        // queued on this context. The completion callback releases it, and run() can then end.
        auto guard = asio::make_work_guard(io);
        bool done = false;
        asio::co_spawn(io, handler(req, res), [&](std::exception_ptr e) {
            done = true;
            guard.reset();
            if (e) fuzz::failed("a handler threw");
        });
        io.run();
        fuzz::check(done, "a handler did not finish");
    }
    // Builds a request from parts for the fixture's own login. A bad target is a failure here,
    // while one that comes from the input is just skipped.
    void serve(std::string method, std::string target, std::string body, net::Headers headers, net::Response& res) {
        net::Request req;
        req.method = std::move(method);
        fuzz::check(net::setRequestTarget(req, std::move(target)), "bad target");
        req.headers = std::move(headers);
        req.body = std::move(body);
        req.remoteAddr = "127.0.0.1:1";
        serve(req, res);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Built at the first input that is not empty, database and login included; later inputs reuse
    // it.
    static Fixture fx;
    std::string buf(fuzz::asText(data + 1, size - 1));
    net::HttpReader reader(false);
    // Input that is malformed or stops before the message is complete is dropped, so the handler
    // sees whole requests only.
    if (!reader.feed(buf) || !reader.done()) return 0;
    const net::HttpHead& head = reader.head();
    net::Request req;
    req.method = head.method;
    if (!net::setRequestTarget(req, head.target)) return 0;
    for (auto& [k, v] : head.headers) req.headers.add(k, v);
    // Added after the input's own headers have been copied. A first byte of 3 gets the token; with
    // 2 the request keeps just the headers it brought.
    if (data[0] & 1) req.headers.set("Authorization", "Bearer " + fx.token);
    req.body = std::move(reader.body());
    req.remoteAddr = "127.0.0.1:1";
    net::Response res;
    fx.serve(req, res);
    fuzz::check(res.status >= 100 && res.status < 600, "an answer without a valid status");
    return 0;
}

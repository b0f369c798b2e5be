/*
 * Adapts a handler that returns a value or an error to an HTTP response, and times each request
 * from before the handler runs until the response is filled in.
 */
#include "api/jsonhandler.hpp"

#include <chrono>

#include "api/metrics_seam.hpp"

namespace tavro::api {

net::Handler jsonHandler(ServeFn fn) {
    // The coroutine reads fn from the closure, not from its own frame, so the handler must outlive
    // each call it has started.
    return [fn = std::move(fn)](net::Request& req, net::Response& res) -> boost::asio::awaitable<void> {
        auto start = std::chrono::steady_clock::now();
        // The destructor reports on every way out, and sees the status set last because it holds
        // res by reference.
        struct Count {
            net::Request& req;
            net::Response& res;
            std::chrono::steady_clock::time_point start;
            ~Count() {
                double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                observeAPIRequest(req.routeName, req.method, res.status, secs);
            }
        } count{req, res, start};

        ServeResult r = co_await fn(req);
        if (!r) {
            const Error& err = r.error();
            int status = err.is(errNoMethod) ? 405 : err.is(errBadRequest) ? 400 : err.is(errForbidden) ? 403 : 500;
            net::writeError(res, status, err.message());
            co_return;
        }
        if (*r || req.method == "GET") {
            JsonWriter w{std::string(kAnswerIndent)};
            if (*r && (**r).write) (**r).write(w);
            else w.null();
            if (!w.ok()) {
                net::writeError(res, 500, w.error().message());
                co_return;
            }
            res.status = 200;
            res.body = w.take();
            // Added before the length is taken: a GET without a value sends "null" and a newline,
            // 5 bytes.
            res.body.push_back('\n');
            res.headers.set("Content-Type", "application/json; charset=utf-8");
            res.headers.set("Content-Length", std::to_string(res.body.size()));
            co_return;
        }
        res.status = 204;
        res.body.clear();
    };
}

}  // namespace tavro::api

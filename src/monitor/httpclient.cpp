#include "monitor/httpclient.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cctype>
#include <list>
#include <map>

#include "common/format.hpp"
#include "common/log.hpp"
#include "common/strand.hpp"
#include "monitor/connpool.hpp"
#include "monitor/mmetrics.hpp"
#include "monitor/tunnelmanager.hpp"
#include "net/deadline.hpp"
#include "net/exchange.hpp"
#include "net/httpwire.hpp"
#include "net/tlsconn.hpp"

namespace tavro::monitor {

namespace asio = boost::asio;
using asio::ip::tcp;
using net::TlsConn;

const Error errNoReverseConnection = Error::sentinel("no available reverse HTTP connection");
const Error errAddressNotFound = Error::sentinel("no discovery results");

namespace {
const Error errHTTPStatus = Error::sentinel("http status");
const Error errCanceled = Error::sentinel("context canceled");
}

Error httpError(int code, std::string status) {
    (void)code;  // the code is the first word of the status text
    return Error::wrap(std::move(status), errHTTPStatus);
}

int httpErrorCode(const Error& e) {
    for (Error p = e; p; p = p.unwrap()) {
        Error c = p.unwrap();
        if (c && !c.unwrap() && c.is(errHTTPStatus)) {
            const std::string& m = p.message();
            int code = 0;
            for (char ch : m) {
                if (ch < '0' || ch > '9') break;
                code = code * 10 + (ch - '0');
            }
            return code;
        }
    }
    return 0;
}

asio::awaitable<HttpResult> LimitedHTTPClient::Do(HttpRequest req) {
    // A request that is cancelled while it waits for its permit is made
    // without one: the inner client ends it at once, unsent, with the error
    // of a cancelled request.
    if (req.cancel) {
        bool granted = co_await lim_->take(1, *req.cancel);
        if (!granted) co_return co_await inner_->Do(std::move(req));
    } else {
        co_await lim_->take(1);
    }
    HttpResult r;
    try {
        r = co_await inner_->Do(std::move(req));
    } catch (...) {
        lim_->give(1);
        throw;
    }
    lim_->give(1);
    co_return r;
}

asio::awaitable<void> PermitHold::take(Event cancel) {
    if (!limited_ || held_) co_return;
    held_ = co_await limited_->lim().take(1, std::move(cancel));
}

void PermitHold::release() {
    if (!held_) return;
    held_ = false;
    limited_->lim().give(1);
}

// ---- the readall client ----

namespace {

std::string goOp(std::string_view method) {
    std::string op(method);
    for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
    return op;
}

class ReadallClient final : public HttpClient, public std::enable_shared_from_this<ReadallClient> {
public:
    ReadallClient(Transport transport, std::chrono::milliseconds limit, std::chrono::milliseconds idleTimeout, bool longPolls)
        : transport_(std::move(transport)), limit_(limit), pool_(idleTimeout, transport_.sessions, longPolls) {}

    // Not a coroutine itself: a frame less for every request, which for
    // the held event requests of a fleet is a kilobyte a device.
    asio::awaitable<HttpResult> Do(HttpRequest req) override { return run(shared_from_this(), std::move(req)); }

    size_t idleCount() { return pool_.idleCount(); }

private:
    static std::string timeoutText(const net::RequestDeadline::State& d) {
        return d.headDone ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                          : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    }

    // What a request needs once it is under way: where it goes and the
    // request as written. Worked out by a plain function, so that the
    // request's frame holds the result and none of the making.
    struct Target {
        std::string host;  // without brackets
        std::string port;  // empty: the scheme's
        std::string key;   // of the pool
        std::string wire;
    };
    static Result<Target> target(const HttpRequest& req) {
        auto u = net::parseURL(req.url);
        if (!u) return fail(u.error());
        Target t;
        t.key = u->scheme + "://" + u->hostPort();
        if (req.reverseHTTP) t.key += "|" + req.expectedDeviceID.value_or("");
        // The Host header carries the authority as written in the URL; a body
        // goes without a content type.
        std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
        if (!u->port.empty()) host += ":" + u->port;
        t.wire = net::writeRequest(req.method, u->target, host, req.headers, req.body ? &*req.body : nullptr);
        t.host = std::move(u->host);
        t.port = std::move(u->port);
        return t;
    }

    static void observe(const HttpRequest& req, std::string_view code, std::chrono::steady_clock::time_point start) {
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        metrics::counterAdd("tavro_worker_requests_total", {req.method, code});
        metrics::observe("tavro_worker_request_duration_seconds", {req.method, code}, secs);
    }

    static HttpResult transportError(const HttpRequest& req, std::chrono::steady_clock::time_point start, const Error& cause) {
        observe(req, "reqError", start);
        return fail(Error::wrap(strprintf("%s %q: %s", goOp(req.method), req.url, cause.message()), cause));
    }

    // The answer as the caller gets it: the whole body, or the error.
    static HttpResult outcome(const HttpRequest& req, std::chrono::steady_clock::time_point start, net::HttpExchange& x,
                              const net::RequestDeadline::State& p) {
        if (x.err && p.cutShort) x.err = Error(p.cutShortText());
        if (!x.headDone) return transportError(req, start, x.err);
        int code = x.head.code;
        std::string codeText = std::to_string(code);
        if (code < 300) {
            if (x.err) {
                observe(req, "readError", start);
                return fail(x.err);
            }
            if (req.expectedDeviceID) {
                std::string got = x.head.get("X-Syncthing-Id");
                if (got != *req.expectedDeviceID) return fail(errorf("unexpected device ID: %s", got));
            }
            observe(req, codeText, start);
            return std::move(x.body);
        }
        observe(req, codeText, start);
        return fail(httpError(code, x.head.statusText()));
    }

    // countingDial and dialReverseHTTP, then the handshake: a new connection
    // or the error of the step that failed.
    asio::awaitable<Result<std::unique_ptr<PooledConn>>> connect(const HttpRequest& req, const Target& t,
                                                                 const asio::any_io_executor& ioex,
                                                                 net::RequestDeadline::State& p) {
        auto c = std::make_unique<PooledConn>();
        if (req.reverseHTTP) {
            if (!req.expectedDeviceID) {
                logLine("Reverse HTTP connection for no device ID?");
                co_return fail(errAddressNotFound);
            }
            auto held = transport_.tunnels ? transport_.tunnels->get(*req.expectedDeviceID) : nullptr;
            std::string pending;
            auto carrier = held ? held->release(pending) : nullptr;
            if (!carrier) co_return fail(errNoReverseConnection);
            // The TLS session with the device runs through the agent's
            // connection (itself TLS when the agent came over HTTPS).
            c->tls = std::make_unique<TlsConn>(std::move(carrier), std::move(pending), transport_.tls, true);
        } else {
            // A named port: GCC 12 frees a temporary argument of a co_await twice.
            const std::string port = t.port.empty() ? "443" : t.port;
            auto sock = co_await net::dialTCP(ioex, t.host, port, p);
            if (!sock) {
                if (!p.cutShort) metrics::counterAdd("tavro_client_dials_total", {"error"});
                co_return fail(sock.error());
            }
            metrics::counterAdd("tavro_client_dials_total", {"success"});
            metrics::gaugeAdd("tavro_client_open_connections", {}, 1);
            c->counted = true;
            c->redial = true;
            c->tls = std::make_unique<TlsConn>(std::move(*sock), transport_.tls, true, c.get());
        }
        p.active = c->tls.get();
        SSL_SESSION* resume = pool_.session(t.key);
        c->offered = resume != nullptr;
        auto hs = co_await c->tls->handshake(t.host, resume);
        if (resume) SSL_SESSION_free(resume);
        p.active = nullptr;
        if (!hs) co_return fail(hs.error());
        co_return c;
    }

    // The request on a strand of its own, for a caller that runs on none.
    // Takes the caller's request and reference (its frame outlives this
    // one): arguments by value would be temporaries kept in the caller's
    // frame for as long as the request runs.
    static asio::awaitable<HttpResult> onOwnStrand(std::shared_ptr<ReadallClient>& self, HttpRequest& req) {
        auto ex = co_await asio::this_coro::executor;
        auto body = self->run(self, std::move(req));
        co_return co_await asio::co_spawn(newStrand(ex), std::move(body), asio::use_awaitable);
    }

    // The frame of a request, held for as long as it waits for its answer
    // (an event long poll, a minute): what the request needs meanwhile and
    // little else; the making of the request, the dial and handshake, and
    // the reading of the answer are functions and frames of their own.
    asio::awaitable<HttpResult> run(std::shared_ptr<ReadallClient> keep, HttpRequest req) {
        // The request and its deadline handler must not run at once: on the
        // caller's strand when it has one (the pollers do), else on a strand
        // of their own. A strand and a spawned coroutine per request cost
        // some kilobytes each, for every held event request of a fleet.
        auto ioex = co_await asio::this_coro::executor;
        if (!isStrand(ioex)) co_return co_await onOwnStrand(keep, req);
        const auto start = std::chrono::steady_clock::now();
        auto t = target(req);
        if (!t) co_return transportError(req, start, t.error());
        // Written out: the headers (the API key) and the body are not kept.
        req.headers = {};
        req.body.reset();

        net::RequestDeadline deadline(ioex, limit_, timeoutText);
        auto& p = deadline.state();
        // The caller's cancellation, on this strand like the deadline.
        Event::Subscription onCancel;
        if (req.cancel) {
            if (req.cancel->isSet()) co_return transportError(req, start, errCanceled);
            onCancel = req.cancel->onFire(ioex, [s = deadline.sharedState()] { s->cut(errCanceled.message()); });
        }

        std::unique_ptr<net::HttpExchange> x;
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::unique_ptr<PooledConn> c = pool_.take(t->key);
            bool reused = c != nullptr;
            if (!c) {
                auto d = co_await connect(req, *t, ioex, p);
                if (!d) co_return transportError(req, start, p.cutShort ? Error(p.cutShortText()) : d.error());
                c = std::move(*d);
            }
            p.active = c->tls.get();
            x = co_await net::exchange(*c->tls, t->wire, req.method == "HEAD", req.maxAnswerBytes, &p.headDone);
            p.active = nullptr;
            if (x->err && reused && !x->anyResponseByte && !p.cutShort) continue;  // stale keep-alive connection
            if (!x->err && x->reusable) {
                bool keep = req.keepAlive || !c->redial;
                pool_.put(t->key, std::move(c), keep);
            }
            break;
        }
        co_return outcome(req, start, *x, p);
    }

    Transport transport_;
    std::chrono::milliseconds limit_;
    ConnPool pool_;
};

}  // namespace

std::shared_ptr<SessionStore> newSessionStore() { return std::make_shared<SessionStore>(); }

std::shared_ptr<HttpClient> newReadallHTTPClient(Transport transport, std::chrono::milliseconds limit,
                                                 std::chrono::milliseconds idleTimeout, bool longPolls) {
    return std::make_shared<ReadallClient>(std::move(transport), limit, idleTimeout, longPolls);
}

size_t idleConnections(HttpClient& c) {
    auto* r = dynamic_cast<ReadallClient*>(&c);
    return r ? r->idleCount() : 0;
}

std::shared_ptr<LimitedHTTPClient> newDeviceClient(Transport transport) {
    return std::make_shared<LimitedHTTPClient>(std::make_shared<Semaphore>(25),
                                               newReadallHTTPClient(std::move(transport), std::chrono::seconds(10)));
}

std::shared_ptr<HttpClient> newEventClient(Transport transport) {
    return newReadallHTTPClient(std::move(transport), std::chrono::seconds(70), kDefaultIdleTimeout, true);
}

}  // namespace tavro::monitor

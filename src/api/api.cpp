// Construction of the "api" service: the router with its routes and
// middleware, the CORS filter and the listener.
#include "api/api.hpp"

#include <charconv>
#include <cstdlib>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/cors.hpp"
#include "api/handlers.hpp"
#include "api/internal.hpp"
#include "api/mail.hpp"
#include "api/metrics_seam.hpp"
#include "api/pprof.hpp"
#include "api/router.hpp"
#include "api/static.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "net/server.hpp"

#ifndef TAVRO_VERSION
// Turns an APIOptions into a request handler and, for the listening service, a server around that
// handler. buildHandler checks the options, fills the Deps shared by the handlers, registers the
// routes on a Router and wraps it in the CORS filter. newAPIHandler hands out just that handler;
// newAPI moves it into a net::Server whose logger and body limit use the same Deps. Serve, Stop,
// address and port forward to that server, so they rely on the Impl that newAPI fills in.
#define TAVRO_VERSION "unknown"
#endif
#ifndef TAVRO_BUILD_SECONDS
// Read as Unix seconds, so a build that does not set it reports the start of 1970.
#define TAVRO_BUILD_SECONDS 0
#endif

namespace tavro {

namespace api {

const std::string& programVersion() {
    // Being static, the string outlives every caller's reference. The static file route uses the
    // same string for its ETag.
    static const std::string v = TAVRO_VERSION;
    return v;
}

int64_t programBuildTime() { return static_cast<int64_t>(TAVRO_BUILD_SECONDS); }

namespace {

net::Handler noCache(net::Handler next) {
    return [next = std::move(next)](net::Request& req, net::Response& res) -> boost::asio::awaitable<void> {
        // Set before next runs, so it is in place however next answers, and next may still replace
        // it.
        res.headers.set("Cache-Control", "no-store");
        co_await next(req, res);
    };
}

}  // namespace

// Accepts one whole decimal number with an optional plus sign: "250" and "+250" give 250, while
// "", "250ms", "-5" and a number too large for int give 0, meaning no delay.
int parseLatency(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int n = 0;
    // from_chars takes no leading '+', hence the strip above, and it stops at the first non-digit
    // without an error. Only comparing p with the end rejects "250ms".
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return 0;
    return n > 0 ? n : 0;
}

namespace {

// "DEBUG_API_LATENCY": a delay in milliseconds for every matched request.
int latencyFromEnv() {
    const char* v = std::getenv("DEBUG_API_LATENCY");
    return v ? parseLatency(v) : 0;
}

ServeFn getSystem(std::shared_ptr<Deps> d) {
    return [d](net::Request&) -> boost::asio::awaitable<ServeResult> {
        int64_t bt = programBuildTime();
        Time t = Time::fromUnix(bt);
        // The offset is asked for the build instant, not for the present one, which may differ by
        // daylight saving.
        t.offset = localOffset(bt);
        bool external = d->auth->AuthIsExternal();
        // The writer owns copies of t and external, so it does not depend on this coroutine's
        // frame when it runs.
        co_return reply([t, external](JsonWriter& w) {
            w.beginObject();
            w.key("version");
            w.string(programVersion());
            w.key("buildTime");
            w.string(formatRFC3339(t));
            w.key("externalAuth");
            w.boolean(external);
            w.endObject();
        });
    };
}

}  // namespace
}  // namespace api

struct API::Impl {
    std::shared_ptr<api::Deps> deps;
    std::unique_ptr<net::Server> srv;
};

// Defined here because unique_ptr<Impl> needs the complete Impl to delete it, and the header only
// declares that type.
API::~API() = default;

std::string API::address() const { return impl_->srv->address(); }
uint16_t API::port() const { return impl_->srv->port(); }

boost::asio::awaitable<void> API::Serve() {
    auto st = co_await impl_->srv->serve();
    // A server error ends here in the log; whoever awaits Serve sees an ordinary return.
    if (!st) impl_->deps->logf("API Serve: %v", st.error());
}

void API::Stop() { impl_->srv->stop(); }

namespace {

struct Built {
    std::shared_ptr<api::Deps> deps;
    net::Handler root;
};

// The dependencies of the handlers and the root handler: the CORS filter
// around the router with every route.
Result<Built> buildHandler(APIOptions& opts) {
    using namespace api;
    if (!opts.db) return fail("api: no database");
    if (!opts.auth) opts.auth = opts.db;
    // The codecs below take bytes 0-31 and 32-63. A key of 40 bytes would leave only 8 for the
    // second part, and one under 32 would make substr throw.
    if (opts.systemKey.size() < 64) return fail("api: system key too short");

    auto d = std::make_shared<Deps>();
    d->db = opts.db;
    d->auth = opts.auth;
    d->statuser = opts.statuser;
    d->logSink = opts.logger ? opts.logger : [](std::string_view l) { logLine(l); };
    // Both codecs get the same keys and maximum age; callers keep their values apart by passing
    // kSessionName to this one and kBearerName to the other.
    d->sessions = std::make_shared<SecureCodec>(opts.systemKey.substr(0, 32), opts.systemKey.substr(32, 32), kSessionMaxAge);
    d->bearer = std::make_shared<SecureCodec>(opts.systemKey.substr(0, 32), opts.systemKey.substr(32, 32), kSessionMaxAge);
    d->email = opts.email;
    d->evaluateTemplate = opts.evaluateTemplate;
    d->loginThrottle = std::make_shared<LoginThrottle>(d->logSink);
    d->forgotThrottle = std::make_shared<LoginThrottle>(d->logSink, forgotThrottleSettings());
    d->maxEvaluations = opts.maxEvaluations;
    d->maxEvaluationBytes = opts.maxEvaluationBytes;

    // Done during construction, so a template that does not compile is returned to the caller
    // before any route exists.
    if (auto s = compileMailTemplates(); !s) return fail(s.error());

    // The GUI files.
    auto assets = opts.assets;
    if (!assets) {
        d->logf("Falling back to local assets");
        assets = newDirFS("gui/build");
    }

    // The root router and the optional latency.
    auto router = std::make_shared<Router>();
    // Read once per handler built: a later change of the variable has no effect, and 0 adds no
    // middleware at all.
    if (int ms = latencyFromEnv(); ms > 0) {
        router->use([ms](net::Handler next) -> net::Handler {
            return [ms, next](net::Request& req, net::Response& res) -> boost::asio::awaitable<void> {
                // The timer waits on the request's own executor, which suspends this coroutine
                // without blocking its thread.
                boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
                co_await t.async_wait(boost::asio::use_awaitable);
                co_await next(req, res);
            };
        });
    }

    // Routes, in order.
    router->handle("pprof", {}, "/debug/pprof/", authenticated(d, pprofHandler()), true);
    router->handle("metrics", {}, "/metrics", [](net::Request&, net::Response& res) -> boost::asio::awaitable<void> {
        res.headers.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        res.body = metricsExposition();
        co_return;
    });
    router->handle("system", {}, "/api/v1/system", jsonHandler(getSystem(d)));
    router->handle("login", {}, "/api/v1/login", loginHandler(d));
    router->handle("forgot", {}, "/api/v1/forgot", opts.forgotHandler ? opts.forgotHandler : forgotHandler(d));
    if (opts.holdHandler) router->handle("hold", {}, "/api/v1/hold", opts.holdHandler);

    // The groups below share this list, so a route added to one of them gets "no-store" and the
    // login check without asking for them. Routes registered directly on the router get neither
    // unless wrapped by hand, as pprof is.
    std::vector<net::Middleware> groupMw = {
        [](net::Handler h) { return noCache(std::move(h)); },
        [d](net::Handler h) { return authenticated(d, std::move(h)); },
    };
    RouteGroup v1{*router, "/api/v1", groupMw};
    v1.handle("current user", {}, "/user", jsonHandler(handleCurrentUser(d)));
    v1.handle("logout", {}, "/logout", logoutHandler(d));
    RouteGroup devices{*router, "/api/v1/devices", groupMw};
    registerDevicesAPI(devices, d);
    RouteGroup folders{*router, "/api/v1/folders", groupMw};
    registerFoldersAPI(folders, d);
    RouteGroup tags{*router, "/api/v1/tags", groupMw};
    registerTagsAPI(tags, d);
    RouteGroup summary{*router, "/api/v1/summary", groupMw};
    registerSummaryAPI(summary, d);
    RouteGroup templates{*router, "/api/v1/templates", groupMw};
    registerTemplatesAPI(templates, d);
    RouteGroup users{*router, "/api/v1/users", groupMw};
    registerUsersAPI(users, d);

    // Comes last because "/" covers the paths of the other routes too.
    router->handle("static", {"GET", "HEAD"}, "/", withEtag(programVersion(), fileServer(assets)), true);

    // CORS around the router.
    net::Handler root = corsFilter(opts.corsOrigins, [router](net::Request& req, net::Response& res) { return router->serve(req, res); });
    return Built{d, std::move(root)};
}

}  // namespace

Result<net::Handler> newAPIHandler(APIOptions opts) {
    auto b = buildHandler(opts);
    if (!b) return fail(b.error());
    return std::move(b->root);
}

Result<std::shared_ptr<API>> newAPI(APIOptions opts) {
    auto built = buildHandler(opts);
    if (!built) return fail(built.error());
    auto& d = built->deps;

    // The listener.
    net::ServerOptions so;
    so.listenAddress = opts.listenAddress;
    if (opts.certificate) so.tls = net::TLSSettings{opts.certificate->certPEM, opts.certificate->keyPEM, opts.minTLSVersion};
    // A tunnel agent proves with the device's certificate that it may hold
    // a connection for the device; browsers need send none.
    if (so.tls && opts.holdHandler) so.tls->requestClientCertificate = true;
    so.maxBodyBytes = opts.maxBodyBytes;
    // Asked with the head alone, before the body is read. With the default options a request
    // without a usable credential may send 64 KiB, one with it 32 MiB. The limits are copied
    // because opts ends with newAPI.
    so.bodyLimit = [d, open = opts.openBodyBytes, max = opts.maxBodyBytes](const net::Request& head) {
        return api::carriesCredential(*d, head) ? max : open;
    };
    so.bodyBudget = opts.bodyBudget;
    so.logger = d->logSink;
    auto srv = net::Server::listen(opts.executor, std::move(so), std::move(built->root));
    if (!srv) return fail(srv.error());
    d->logf("API listening on %s", (*srv)->address());

    // The constructor is private and newAPI is a friend, which std::make_shared is not, hence the
    // plain new.
    std::shared_ptr<API> a(new API());
    a->impl_ = std::make_unique<API::Impl>();
    a->impl_->deps = d;
    a->impl_->srv = std::move(*srv);
    return a;
}

}  // namespace tavro

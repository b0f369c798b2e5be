/*
 * Sends documents to the cluster over HTTP from background coroutines. Connecting parses the URL,
 * loads the certificates for HTTPS and runs one blocking probe, whose version answer fixes the
 * form of the request paths. After that, index and bulk only queue a job and start a worker when
 * fewer than the limit are alive; a worker takes jobs until the queue is empty, then leaves. The
 * queue, its counters and the idle connections are shared under one mutex, which is never held
 * across an await.
 */
#include "elastic/client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "common/format.hpp"
#include "common/httpstatus.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "keys/pem.hpp"
#include "net/deadline.hpp"
#include "net/exchange.hpp"
#include "net/http.hpp"
#include "net/httpwire.hpp"
#include "net/tlsconn.hpp"

namespace tavro::elastic {

namespace asio = boost::asio;

namespace {

// Where the cluster is: the URL split into what is dialled, what is shown
// and the credentials, which are shown nowhere.
struct Endpoint {
    net::ParsedURL url;      // scheme, host, port
    std::string prefix;      // path before the request paths, without a final "/"
    std::string display;     // scheme://host[:port][prefix]
    std::string authorization;  // "Basic ..." or empty
};

// With the authority "u:p%40q@es:9200" and the path "/base/", the prefix becomes "/base", the
// display ends in "es:9200/base" and the authorization encodes "u:p@q". Credentials are looked for
// only behind a "://".
Result<Endpoint> parseEndpoint(const std::string& raw) {
    // The credentials come out first, so that no error below can show them.
    std::string rest = raw;
    std::string user, password;
    bool withUser = false;
    if (size_t sep = rest.find("://"); sep != std::string::npos) {
        // The authority ends at the first "/", "?" or "#", so an "@" later in the path is not
        // taken for the end of the credentials.
        size_t end = rest.find_first_of("/?#", sep + 3);
        std::string authority = rest.substr(sep + 3, end == std::string::npos ? std::string::npos : end - sep - 3);
        // The last "@" starts the host and the first ":" ends the user, so a password may hold
        // either character unescaped.
        if (size_t at = authority.rfind('@'); at != std::string::npos) {
            std::string info = authority.substr(0, at);
            // Without a colon the whole text is the user, as substr reads npos as "to the end",
            // and the password is empty.
            size_t colon = info.find(':');
            auto u = net::unescapePath(info.substr(0, colon));
            auto p = colon == std::string::npos ? std::optional<std::string>("") : net::unescapePath(info.substr(colon + 1));
            if (!u || !p) return fail(std::string("parse URL: invalid escape in the user information"));
            user = *u;
            password = *p;
            withUser = true;
            rest = rest.substr(0, sep + 3) + authority.substr(at + 1) + (end == std::string::npos ? "" : rest.substr(end));
        }
    }
    if (size_t hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
    auto u = net::parseURL(rest);
    if (!u) return fail(u.error());
    Endpoint e;
    e.url = *u;
    // A query is left out of the prefix. Final slashes go because each request path brings its
    // own: "/base/" and "/_bulk" would join with two.
    std::string path = u->target.substr(0, u->target.find('?'));
    while (!path.empty() && path.back() == '/') path.pop_back();
    e.prefix = path;
    // An IPv6 address such as ::1 needs brackets, or its colons would run into the port.
    std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
    e.display = u->scheme + "://" + host + (u->port.empty() ? "" : ":" + u->port) + e.prefix;
    if (withUser) e.authorization = "Basic " + pem::base64Encode(user + ":" + password);
    return e;
}

// On success the caller owns the context and has to free it. SSL_VERIFY_PEER makes the handshake
// fail on an untrusted chain; the name in the certificate is checked only because dial sets the
// expected host on each connection.
Result<SSL_CTX*> verifyingContext(const std::string& caFile) {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c) return fail("tls: " + net::sslErrorText("cannot create context"));
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    // Idle connections give up their read and write buffers, which counts here because up to one
    // per worker is kept open.
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
    int ok = caFile.empty() ? SSL_CTX_set_default_verify_paths(c) : SSL_CTX_load_verify_locations(c, caFile.c_str(), nullptr);
    if (ok != 1) {
        std::string why = net::sslErrorText("cannot load");
        SSL_CTX_free(c);
        return fail(caFile.empty() ? "tls: system certificates: " + why : strprintf("tls: certificates of %s: %s", caFile, why));
    }
    return c;
}

struct Answer {
    int code = 0;
    std::string body;
};

// "elastic: Error 400 (Bad Request): <reason> [type=<type>]", with what the
// cluster's error answer says.
Error responseError(const Answer& a) {
    std::string text = strprintf("elastic: Error %d (%s)", a.code, httpStatusText(a.code));
    // The "error" member may be a plain string or an object. The type is added only behind a
    // reason; a body that is not JSON, or has neither form, leaves just the status.
    auto v = parseJSON(a.body);
    if (v && v->isObject()) {
        if (const Value* e = v->find("error")) {
            if (e->isString()) return Error(text + ": " + e->asString());
            if (e->isObject()) {
                const Value* reason = e->find("reason");
                const Value* type = e->find("type");
                if (reason && reason->isString()) {
                    text += ": " + reason->asString();
                    if (type && type->isString()) text += " [type=" + type->asString() + "]";
                }
            }
        }
    }
    return Error(text);
}

// One queued request. The path starts with "/" and lacks the endpoint's prefix, which roundTrip
// adds. The bulk flag selects the content type, the answer bound and the log wording in send.
struct Job {
    bool bulk = false;
    std::string path;
    std::string body;
};

// Has to be held by a shared_ptr, since probe and submit call shared_from_this. Each worker holds
// a reference too, so the destructor cannot run while one is alive.
class ClusterClient final : public Client, public std::enable_shared_from_this<ClusterClient> {
public:
    ClusterClient(ClientOptions o, Endpoint e, SSL_CTX* tls, asio::any_io_executor ex)
        : opts_(std::move(o)), ep_(std::move(e)), tls_(tls), ex_(std::move(ex)) {
        // With no workers, jobs would be queued and never sent.
        if (opts_.workers == 0) opts_.workers = 1;
    }
    // The last reference is gone, so idle_ is cleared without the lock. The client owns tls_,
    // which is null for plain HTTP.
    ~ClusterClient() override {
        idle_.clear();
        if (tls_) SSL_CTX_free(tls_);
    }

    const std::string& version() const override { return version_; }
    const std::string& product() const override { return product_; }
    bool typed() const override { return typed_; }
    const std::string& displayURL() const override { return ep_.display; }

    // For index "logs" and type "doc" the path is "/logs/doc/" on a typed cluster and "/logs/_doc"
    // otherwise, where the type is ignored.
    void index(const std::string& index, const std::string& type, std::string document) override {
        submit(Job{false, "/" + index + (typed_ ? "/" + type + "/" : "/_doc"), std::move(document)});
    }
    void bulk(const std::string& index, const std::string& type, std::string ndjson) override {
        submit(Job{true, "/" + index + (typed_ ? "/" + type : "") + "/_bulk", std::move(ndjson)});
    }
    // Both counts are read under one lock, and next moves a job from one to the other under the
    // same lock, so no job is missed or counted twice.
    size_t pending() const override {
        std::lock_guard l(mu_);
        return queue_.size() + busy_;
    }

    // GET / on a context of its own: the product and version decide the
    // form of the requests.
    Status probe() {
        asio::io_context io;
        auto self = shared_from_this();
        auto f = asio::co_spawn(io, self->roundTrip(io.get_executor(), "GET", "/", "", nullptr, false, kMaxSmallAnswer),
                                asio::use_future);
        // Drives the round trip on the calling thread until it has ended, so get() below does not
        // wait; it throws again whatever the coroutine threw.
        io.run();
        auto a = f.get();
        if (!a) return fail(a.error());
        if (a->code < 200 || a->code > 299) return fail(responseError(*a));
        auto v = parseJSON(a->body);
        const Value* ver = v && v->isObject() ? v->find("version") : nullptr;
        const Value* number = ver && ver->isObject() ? ver->find("number") : nullptr;
        if (!number || !number->isString() || number->asString().empty())
            return fail(strprintf("%s answers without a version number: is it an Elasticsearch cluster?", ep_.display));
        version_ = number->asString();
        const Value* dist = ver->find("distribution");
        bool opensearch = dist && dist->isString() && dist->asString() == "opensearch";
        product_ = opensearch ? "OpenSearch" : "Elasticsearch";
        // Reads the digits up to the first other character: "6.8.23" gives 6, so paths are typed;
        // a leading 7 gives typeless ones. OpenSearch counts its versions separately, so its low
        // major numbers must not pass for an old Elasticsearch.
        int major = 0;
        for (char c : version_) {
            if (c < '0' || c > '9') break;
            major = major * 10 + (c - '0');
        }
        typed_ = !opensearch && major < 7;
        return {};
    }

private:
    // Accepts or drops the job at once, without waiting for the network. The push and the worker
    // count change under one lock, as do the empty check and the decrement in next, so no job
    // stays queued with no worker left to take it.
    void submit(Job job) {
        bool spawn = false;
        size_t droppedBefore = 0;
        {
            std::lock_guard l(mu_);
            // A body may fill the byte budget exactly. One larger than the whole budget is dropped
            // even when the queue is empty.
            if (queue_.size() >= opts_.maxQueued || queuedBytes_ + job.body.size() > opts_.maxQueuedBytes) {
                // Only the first drop in a row is logged here. After three drops, the next
                // accepted job reports 3 and starts the count anew.
                if (dropped_++ == 0)
                    logf("ElasticSearch: %d requests waiting for the cluster; new documents are dropped until they drain",
                         queue_.size() + busy_);
                return;
            }
            droppedBefore = dropped_;
            dropped_ = 0;
            queuedBytes_ += job.body.size();
            queue_.push_back(std::move(job));
            if (workers_ < opts_.workers) {
                ++workers_;
                spawn = true;
            }
        }
        if (droppedBefore) logf("ElasticSearch: %d documents dropped while the cluster was behind", droppedBefore);
        if (spawn) {
            // The coroutine gets its own reference, because the caller may let go of the client
            // while jobs are still queued. A strand per worker keeps its steps in sequence on a
            // multi-threaded executor.
            auto self = shared_from_this();
            asio::co_spawn(asio::make_strand(ex_), work(self), asio::detached);
        }
    }

    // The next job; none (and the worker leaves) when the queue is empty.
    std::optional<Job> next() {
        std::lock_guard l(mu_);
        if (queue_.empty()) {
            --workers_;
            return std::nullopt;
        }
        Job j = std::move(queue_.front());
        queue_.pop_front();
        // The bytes leave the budget when sending starts, so bodies in flight do not count against
        // maxQueuedBytes.
        queuedBytes_ -= j.body.size();
        ++busy_;
        return j;
    }

    // The parameter is never read: it lives in the coroutine frame and keeps the client alive
    // until the worker leaves.
    asio::awaitable<void> work(std::shared_ptr<ClusterClient> self) {
        (void)self;
        for (;;) {
            auto job = next();
            if (!job) co_return;
            // An exception must not leave the loop: the worker would end while still counted in
            // workers_ and its job in busy_, and after enough of them no worker would be started
            // again.
            try {
                co_await send(*job);
            } catch (const std::exception& e) {
                logf("ElasticSearch: %s", e.what());
            }
            std::lock_guard l(mu_);
            --busy_;
        }
    }

    // The outcome goes to the log alone, and a failed job is not queued again. The job is a
    // reference into the worker's frame, which outlasts this await.
    asio::awaitable<void> send(const Job& job) {
        const char* type = job.bulk ? "application/x-ndjson" : "application/json";
        auto a = co_await roundTrip(ex_, "POST", job.path, type, &job.body, true, job.bulk ? kMaxBulkAnswer : kMaxSmallAnswer);
        if (job.bulk) {
            if (!a) logf("Elasticsearch request failed: %v", a.error());
            else if (a->code < 200 || a->code > 299) logf("Elasticsearch request failed: %v", responseError(*a));
            co_return;
        }
        if (!a) {
            logf("ElasticSearch: %v", a.error());
            co_return;
        }
        if (a->code < 200 || a->code > 299) {
            logf("ElasticSearch: %v", responseError(*a));
            co_return;
        }
        auto v = parseJSON(a->body);
        if (!v) {
            logf("ElasticSearch: %v", v.error());
            co_return;
        }
        // A missing result, or one that is not a string, reads as empty and is therefore logged
        // too.
        const Value* result = v->isObject() ? v->find("result") : nullptr;
        std::string r = result && result->isString() ? result->asString() : "";
        if (r != "created") logf("ElasticSearch result: %s", r);
    }

    static std::string timeoutText(const net::RequestDeadline::State&) { return "timeout"; }

    // Takes the connection given back last and destroys broken ones on the way. Null means that
    // the caller has to dial.
    std::unique_ptr<net::TlsConn> takeIdle() {
        std::lock_guard l(mu_);
        while (!idle_.empty()) {
            auto c = std::move(idle_.back());
            idle_.pop_back();
            if (!c->idleBroken()) return c;
        }
        return nullptr;
    }
    // A connection beyond one per worker is not kept; it is destroyed when this returns.
    void putIdle(std::unique_ptr<net::TlsConn> c) {
        std::lock_guard l(mu_);
        if (idle_.size() < opts_.workers) idle_.push_back(std::move(c));
    }

    // Opens a connection and, when there is a TLS context, finishes the handshake on it. A URL
    // without a port gets 443 for https and 80 otherwise.
    asio::awaitable<Result<std::unique_ptr<net::TlsConn>>> dial(asio::any_io_executor ioex, net::RequestDeadline::State& p) {
        const net::ParsedURL& u = ep_.url;
        std::string port = u.port.empty() ? (u.scheme == "https" ? "443" : "80") : u.port;
        auto sock = co_await net::dialTCP(ioex, u.host, port, p);
        if (!sock) co_return fail(sock.error());
        auto conn = std::make_unique<net::TlsConn>(std::move(*sock), tls_, true);
        if (tls_) {
            SSL* ssl = conn->ssl();
            // Without the expected name, a valid certificate issued for some other host would pass
            // verification.
            if (!ssl || SSL_set1_host(ssl, u.host.c_str()) != 1) co_return fail("tls: " + net::sslErrorText("cannot set host name"));
            // A bare pointer, set only across the await and cleared before any return below can
            // destroy the connection.
            p.active = conn.get();
            auto hs = co_await conn->handshake(u.host);
            p.active = nullptr;
            if (!hs) {
                // A handshake ended by the deadline is reported as such first. Then a failed
                // verification is named, as it says more than the general handshake error.
                if (p.cutShort) co_return fail(p.cutShortText());
                long v = SSL_get_verify_result(ssl);
                if (v != X509_V_OK)
                    co_return fail(strprintf("tls: failed to verify certificate of %s: %s", u.hostPort(), X509_verify_cert_error_string(v)));
                co_return fail(hs.error());
            }
        }
        co_return std::move(conn);
    }

    // The largest answers read. The cluster's own answers are a few hundred
    // bytes (the start-up probe, an indexed document, an error with its
    // causes); a bulk answer has an item of about 250 bytes per document
    // sent, and a batch is the events of one device answer.
    static constexpr size_t kMaxSmallAnswer = size_t(1) << 20;
    static constexpr size_t kMaxBulkAnswer = size_t(16) << 20;

    // One request and its whole answer, within the time-out and `maxAnswer`
    // bytes. `pooled`: connections are taken from and given back to the
    // idle pool (not for the start-up probe, whose context ends with it).
    asio::awaitable<Result<Answer>> roundTrip(asio::any_io_executor ioex, std::string method, std::string path,
                                              std::string contentType, const std::string* body, bool pooled,
                                              size_t maxAnswer) {
        std::string url = ep_.display + path;
        std::string op = method == "GET" ? "Get" : "Post";
        // One deadline spans the dial, the handshake and both attempts, so a second attempt has
        // only the time that is left.
        net::RequestDeadline deadline(co_await asio::this_coro::executor, opts_.timeout, timeoutText);
        auto& p = deadline.state();
        // Gives each failure the request's method and URL. Once the deadline has struck, the
        // time-out replaces the error text, which would only describe the connection being cut.
        auto failed = [&](const Error& e) {
            std::string why = p.cutShort ? strprintf("timeout after %s", formatDuration(opts_.timeout)) : e.message();
            return Result<Answer>(fail(strprintf("%s %q: %s", op, url, why)));
        };

        std::vector<std::pair<std::string, std::string>> headers;
        if (!ep_.authorization.empty()) headers.emplace_back("Authorization", ep_.authorization);
        headers.emplace_back("Accept", "application/json");
        if (!contentType.empty()) headers.emplace_back("Content-Type", contentType);
        // The Host header names the port only when the URL does, and an IPv6 address goes in
        // brackets.
        std::string host = ep_.url.host.find(':') != std::string::npos ? "[" + ep_.url.host + "]" : ep_.url.host;
        if (!ep_.url.port.empty()) host += ":" + ep_.url.port;
        std::string wire = net::writeRequest(method, ep_.prefix + path, host, headers, body);

        std::unique_ptr<net::HttpExchange> x;
        // Two rounds at most, each asking the pool before it dials. Going round again takes a
        // reused connection, no byte of an answer and time left; a failure on a fresh connection
        // is final, so a request the cluster may have begun to answer is not repeated.
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::unique_ptr<net::TlsConn> c = pooled ? takeIdle() : nullptr;
            bool reused = c != nullptr;
            if (!c) {
                auto d = co_await dial(ioex, p);
                if (!d) co_return failed(d.error());
                c = std::move(*d);
            }
            p.active = c.get();
            x = co_await net::exchange(*c, wire, false, maxAnswer);
            p.active = nullptr;
            // An answer that ends early counts as an error, so a partial body is never returned as
            // whole.
            if (!x->err && !x->done) x->err = Error("unexpected EOF");
            // A kept connection that the cluster closed meanwhile: once more
            // on a new one.
            if (x->err && reused && !x->anyResponseByte && !p.cutShort) continue;
            // Only a connection whose exchange ended cleanly and may be reused goes back;
            // otherwise it closes with this round.
            if (!x->err && x->reusable && pooled) putIdle(std::move(c));
            break;
        }
        if (x->err) co_return failed(x->err);
        Answer answer;
        answer.code = x->head.code;
        answer.body = std::move(x->body);
        co_return answer;
    }

    // 30000 ms reads "30s"; 1500 ms is no whole number of seconds and reads "1500ms".
    static std::string formatDuration(std::chrono::milliseconds d) {
        if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
        return std::to_string(d.count()) + "ms";
    }

    ClientOptions opts_;
    Endpoint ep_;
    SSL_CTX* tls_;
    asio::any_io_executor ex_;
    // Written by probe before connect hands the client out and only read afterwards, so these and
    // typed_ need no lock.
    std::string version_, product_;
    bool typed_ = false;

    // Guards the members below it.
    mutable std::mutex mu_;
    std::deque<Job> queue_;
    // Body bytes of the jobs in queue_, without those being sent.
    size_t queuedBytes_ = 0;
    size_t workers_ = 0;  // worker coroutines alive
    size_t busy_ = 0;     // jobs being sent
    size_t dropped_ = 0;  // documents dropped since the queue was last open
    std::vector<std::unique_ptr<net::TlsConn>> idle_;
};

}  // namespace

// Blocks the calling thread until the probe has ended. A client is returned only when the cluster
// gave a version.
Result<std::shared_ptr<Client>> Client::connect(ClientOptions opts, asio::any_io_executor ex) {
    auto ep = parseEndpoint(opts.url);
    if (!ep) return fail(ep.error());
    SSL_CTX* tls = nullptr;
    if (ep->url.scheme == "https") {
        auto c = verifyingContext(opts.caFile);
        if (!c) return fail(c.error());
        tls = *c;
    }
    // From here the client owns the context, so a failed probe frees it along with the client.
    auto client = std::make_shared<ClusterClient>(std::move(opts), std::move(*ep), tls, std::move(ex));
    if (auto st = client->probe(); !st) return fail(st.error());
    return std::shared_ptr<Client>(client);
}

}  // namespace tavro::elastic

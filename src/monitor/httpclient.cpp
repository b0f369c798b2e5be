#include "monitor/httpclient.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cctype>
#include <list>
#include <map>

#include "common/format.hpp"
#include "common/log.hpp"
#include "monitor/httpwire.hpp"
#include "monitor/mmetrics.hpp"
#include "net/tlsconn.hpp"
#include "monitor/tunnelmanager.hpp"

namespace tavro::monitor {

namespace asio = boost::asio;
using net::ConnCounters;
using net::TlsConn;
using net::deviceClientContext;
using asio::ip::tcp;

const Error errNoReverseConnection = Error::sentinel("no available reverse HTTP connection");
const Error errAddressNotFound = Error::sentinel("no discovery results");

namespace {
const Error errHTTPStatus = Error::sentinel("http status");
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

// ---- semaphore ----

void Semaphore::wakeAll(std::unique_lock<std::mutex>& l) {
    auto ws = std::move(waiters_);
    waiters_.clear();
    l.unlock();
    for (auto& w : ws) w();
}

asio::awaitable<void> Semaphore::take(int64_t n) {
    for (;;) {
        bool got = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
            [this, n](auto handler) {
                std::unique_lock l(mut_);
                int64_t m = std::min(n, max_);
                if (available_ >= m) {
                    available_ -= m;
                    l.unlock();
                    auto ex = asio::get_associated_executor(handler);
                    asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(true); });
                    return;
                }
                auto sp = std::make_shared<decltype(handler)>(std::move(handler));
                waiters_.push_back([sp] {
                    auto ex = asio::get_associated_executor(*sp);
                    asio::post(ex, [sp] { std::move(*sp)(false); });
                });
            },
            asio::use_awaitable);
        if (got) co_return;
    }
}

bool Semaphore::tryTake(int64_t n) {
    std::lock_guard l(mut_);
    int64_t m = std::min(n, max_);
    if (available_ < m) return false;
    available_ -= m;
    return true;
}

void Semaphore::give(int64_t n) {
    std::unique_lock l(mut_);
    int64_t m = std::min(n, max_);
    available_ = std::min(available_ + m, max_);
    wakeAll(l);
}

void Semaphore::setCapacity(int64_t c) {
    std::unique_lock l(mut_);
    available_ += c - max_;
    max_ = c;
    if (available_ < 0) available_ = 0;
    if (available_ > c) available_ = c;
    wakeAll(l);
}

int64_t Semaphore::capacity() const {
    std::lock_guard l(mut_);
    return max_;
}

int64_t Semaphore::available() const {
    std::lock_guard l(mut_);
    return available_;
}

asio::awaitable<HttpResult> LimitedHTTPClient::Do(HttpRequest req) {
    co_await lim_->take(1);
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

// ---- the readall client ----

namespace {

constexpr size_t kMaxIdlePerKey = 2;
// Bound of the per-address session store (cleared when exceeded).
constexpr size_t kMaxSessions = 100000;

struct PooledConn final : ConnCounters {
    std::unique_ptr<TlsConn> tls;
    bool counted = false;
    void read(uint64_t n) override { metrics::counterAdd("tavro_client_bytes_in_total", {}, static_cast<double>(n)); }
    void written(uint64_t n) override { metrics::counterAdd("tavro_client_bytes_out_total", {}, static_cast<double>(n)); }
    ~PooledConn() override {
        tls.reset();
        if (counted) metrics::gaugeAdd("tavro_client_open_connections", {}, -1);
    }
};

// A read buffer per thread, for use between two suspension points only (a
// coroutine may resume on another thread). Not inlined, so that no thread's
// address is kept across a suspension in the caller's frame.
[[gnu::noinline]] char* readScratch() {
    thread_local char buf[16 * 1024];
    return buf;
}
constexpr size_t kReadScratch = 16 * 1024;

std::string goOp(std::string_view method) {
    std::string op(method);
    for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
    return op;
}

class ReadallClient final : public HttpClient, public std::enable_shared_from_this<ReadallClient> {
public:
    ReadallClient(std::chrono::milliseconds limit, std::chrono::milliseconds idleTimeout)
        : limit_(limit), idleTimeout_(idleTimeout) {}
    ~ReadallClient() override {
        // Connections first (they report to the metrics), then the list.
        std::lock_guard l(mu_);
        for (auto& e : lru_) e.conn.reset();
    }

    asio::awaitable<HttpResult> Do(HttpRequest req) override {
        auto ex = co_await asio::this_coro::executor;
        auto self = shared_from_this();
        // The request and its deadline handler must not run at once: on the
        // caller's strand when it has one (the pollers do), else on a strand
        // of their own. A strand and a spawned coroutine per request cost
        // some kilobytes each, for every held event request of a fleet.
        if (ex.target<asio::strand<asio::any_io_executor>>()) co_return co_await self->run(self, std::move(req), ex);
        co_return co_await asio::co_spawn(asio::make_strand(ex), self->run(self, std::move(req), ex), asio::use_awaitable);
    }

    size_t idleCount() {
        std::lock_guard l(mu_);
        expireLocked(std::chrono::steady_clock::now());
        return lru_.size();
    }

private:
    // Per-request state shared with the deadline timer (all on one strand).
    struct Pending {
        bool timedOut = false;
        bool headDone = false;
        bool finished = false;  // the request's frame is gone
        tcp::resolver* resolver = nullptr;
        tcp::socket* connecting = nullptr;
        TlsConn* active = nullptr;
        std::string timeoutText() const {
            return headDone ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                            : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
        }
        void cancel() {
            boost::system::error_code ec;
            if (resolver) resolver->cancel();
            if (connecting) connecting->cancel(ec);
            if (active) active->abort(timeoutText());
        }
    };

    struct IdleEntry {
        std::string key;
        std::chrono::steady_clock::time_point since;
        std::unique_ptr<PooledConn> conn;
    };
    using IdleList = std::list<IdleEntry>;

    void removeFromIndexLocked(IdleList::iterator e) {
        auto it = idle_.find(e->key);
        if (it == idle_.end()) return;
        auto& v = it->second;
        v.erase(std::remove(v.begin(), v.end(), e), v.end());
        if (v.empty()) idle_.erase(it);
    }

    // Closes the connections idle for longer than the idle time-out. Runs on
    // every take and put, so a busy client closes them in time without a
    // timer of its own, and an idle client holds only a few.
    void expireLocked(std::chrono::steady_clock::time_point now) {
        while (!lru_.empty() && now - lru_.front().since >= idleTimeout_) {
            removeFromIndexLocked(lru_.begin());
            lru_.pop_front();
        }
    }

    std::unique_ptr<PooledConn> takeIdle(const std::string& key) {
        std::lock_guard l(mu_);
        expireLocked(std::chrono::steady_clock::now());
        for (;;) {
            auto it = idle_.find(key);
            if (it == idle_.end() || it->second.empty()) return nullptr;
            auto e = it->second.back();
            auto c = std::move(e->conn);
            removeFromIndexLocked(e);
            lru_.erase(e);
            if (!c->tls->idleBroken()) return c;
        }
    }

    void putIdle(const std::string& key, std::unique_ptr<PooledConn> c) {
        // A connection that made a full handshake brings a new session.
        if (SSL* ssl = c->tls->ssl(); ssl && !SSL_session_reused(ssl)) saveSession(key, SSL_get_session(ssl));
        std::lock_guard l(mu_);
        auto now = std::chrono::steady_clock::now();
        expireLocked(now);
        auto& v = idle_[key];
        if (v.size() >= kMaxIdlePerKey) return;
        v.push_back(lru_.insert(lru_.end(), IdleEntry{key, now, std::move(c)}));
    }

    void saveSession(const std::string& key, SSL_SESSION* sess) {
        if (!sess || !SSL_SESSION_is_resumable(sess)) return;
        int len = i2d_SSL_SESSION(sess, nullptr);
        if (len <= 0) return;
        std::string der(static_cast<size_t>(len), '\0');
        auto* p = reinterpret_cast<unsigned char*>(der.data());
        if (i2d_SSL_SESSION(sess, &p) != len) return;
        std::lock_guard l(mu_);
        if (sessions_.size() >= kMaxSessions && !sessions_.count(key)) sessions_.clear();
        sessions_[key] = std::move(der);
    }

    // A session to resume for the address, or null (the caller frees it).
    SSL_SESSION* loadSession(const std::string& key) {
        std::lock_guard l(mu_);
        auto it = sessions_.find(key);
        if (it == sessions_.end()) return nullptr;
        const auto* p = reinterpret_cast<const unsigned char*>(it->second.data());
        SSL_SESSION* s = d2i_SSL_SESSION(nullptr, &p, static_cast<long>(it->second.size()));
        if (!s) sessions_.erase(it);
        return s;
    }

    // countingDial and dialReverseHTTP.
    asio::awaitable<Result<std::unique_ptr<PooledConn>>> dial(const HttpRequest& req, const ParsedURL& u,
                                                              asio::any_io_executor ioex, Pending& p) {
        auto c = std::make_unique<PooledConn>();
        if (req.reverseHTTP) {
            if (!req.expectedDeviceID) {
                logLine("Reverse HTTP connection for no device ID?");
                co_return fail(errAddressNotFound);
            }
            auto held = defaultTunnelManager().get(*req.expectedDeviceID);
            if (!held) co_return fail(errNoReverseConnection);
            c->tls = std::make_unique<TlsConn>(std::move(*held), deviceClientContext(), true, nullptr);
            co_return c;
        }
        std::string addr = u.hostPort();
        std::vector<tcp::endpoint> eps;
        uint16_t port = static_cast<uint16_t>(std::stoi(u.port.empty() ? "443" : u.port));
        boost::system::error_code ec;
        auto ip = asio::ip::make_address(u.host, ec);
        if (!ec) {
            eps.emplace_back(ip, port);
        } else {
            tcp::resolver res(ioex);
            p.resolver = &res;
            auto rs = co_await res.async_resolve(u.host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
            p.resolver = nullptr;
            if (p.timedOut) co_return fail(p.timeoutText());
            if (ec) {
                metrics::counterAdd("tavro_client_dials_total", {"error"});
                co_return fail(strprintf("dial tcp: lookup %s: %s", u.host, ec.message()));
            }
            for (auto& e : rs) eps.push_back(e.endpoint());
        }
        tcp::socket sock(ioex);
        for (auto& ep : eps) {
            sock.close(ec);
            p.connecting = &sock;
            co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
            p.connecting = nullptr;
            if (p.timedOut) co_return fail(p.timeoutText());
            if (!ec) break;
        }
        if (ec || eps.empty()) {
            metrics::counterAdd("tavro_client_dials_total", {"error"});
            std::string why = ec == asio::error::connection_refused ? std::string("connection refused") : ec.message();
            co_return fail(strprintf("dial tcp %s: connect: %s", addr, why));
        }
        metrics::counterAdd("tavro_client_dials_total", {"success"});
        metrics::gaugeAdd("tavro_client_open_connections", {}, 1);
        c->counted = true;
        c->tls = std::make_unique<TlsConn>(std::move(sock), deviceClientContext(), true, c.get());
        co_return c;
    }

    struct Exchange {
        Error err;
        bool anyResponseByte = false;
        bool headDone = false;
        bool reusable = false;
        HttpHead head;
        std::string body;
    };

    asio::awaitable<Exchange> exchange(PooledConn& c, const std::string& wire, bool headReq, Pending& p) {
        Exchange x;
        p.active = c.tls.get();
        auto st = co_await c.tls->writeAll(wire);
        if (!st) {
            p.active = nullptr;
            x.err = st.error();
            co_return x;
        }
        HttpReader reader(true, headReq);
        // Unconsumed response bytes. No read buffer is held while waiting
        // for the device: a fleet keeps thousands of long polls waiting.
        std::string buf;
        for (;;) {
            char* scratch = readScratch();
            auto n = c.tls->tryRead(scratch, kReadScratch);
            if (n && *n && **n > 0) buf.append(scratch, **n);
            if (!n || !*n) {
                if (buf.empty()) std::string().swap(buf);
                if (!n) {
                    x.err = n.error();
                    break;
                }
                // Nothing more has arrived (or only TLS records such as a
                // session ticket): wait without a buffer.
                auto ready = co_await c.tls->waitReadable();
                if (!ready) {
                    x.err = ready.error();
                    break;
                }
                continue;
            }
            if (**n == 0) {
                auto e = reader.eof();
                if (!e) x.err = e.error();
                break;
            }
            x.anyResponseByte = true;
            auto f = reader.feed(buf);
            if (!f) {
                x.err = f.error();
                break;
            }
            if (reader.headDone()) p.headDone = true;
            // 1xx interim answers are skipped.
            if (reader.done() && reader.head().code / 100 == 1 && reader.head().code != 101) {
                reader = HttpReader(true, headReq);
                auto f2 = reader.feed(buf);
                if (!f2) {
                    x.err = f2.error();
                    break;
                }
            }
            if (reader.done()) {
                x.reusable = reader.keepAlive() && buf.empty();
                break;
            }
        }
        p.active = nullptr;
        x.headDone = reader.headDone();
        if (x.headDone) x.head = reader.head();
        x.body = std::move(reader.body());
        co_return x;
    }

    asio::awaitable<HttpResult> run(std::shared_ptr<ReadallClient> keep, HttpRequest req, asio::any_io_executor ioex) {
        (void)keep;  // the frame holds the client
        auto start = std::chrono::steady_clock::now();
        auto observe = [&](std::string_view code) {
            double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            metrics::counterAdd("tavro_worker_requests_total", {req.method, code});
            metrics::observe("tavro_worker_request_duration_seconds", {req.method, code}, secs);
        };
        std::string op = goOp(req.method);
        auto transportError = [&](const Error& cause) {
            observe("reqError");
            return HttpResult{{}, Error::wrap(strprintf("%s %q: %s", op, req.url, cause.message()), cause)};
        };

        auto u = parseURL(req.url);
        if (!u) co_return transportError(u.error());
        std::string key = u->scheme + "://" + u->hostPort();
        if (req.reverseHTTP) key += "|" + req.expectedDeviceID.value_or("");

        // The deadline's handler may already be queued when the request
        // ends at the same moment: it shares the state and finds it finished
        // rather than reaching into this frame.
        auto pending = std::make_shared<Pending>();
        Pending& p = *pending;
        auto strandEx = co_await asio::this_coro::executor;
        asio::steady_timer deadline(strandEx, limit_);
        deadline.async_wait([pending](const boost::system::error_code& ec) {
            if (ec || pending->finished) return;
            pending->timedOut = true;
            pending->cancel();
        });
        struct CancelTimer {
            asio::steady_timer& t;
            Pending& p;
            ~CancelTimer() {
                p.finished = true;
                p.resolver = nullptr;
                p.connecting = nullptr;
                p.active = nullptr;
                t.cancel();
            }
        } cancelTimer{deadline, p};

        // The Host header carries the authority as written in the URL; a body
        // goes without a content type.
        std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
        if (!u->port.empty()) host += ":" + u->port;
        std::string wire = writeRequest(req.method, u->target, host, req.headers, req.body ? &*req.body : nullptr);
        Exchange x;
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::unique_ptr<PooledConn> c = takeIdle(key);
            bool reused = c != nullptr;
            if (!c) {
                auto d = co_await dial(req, *u, ioex, p);
                if (!d) co_return transportError(p.timedOut ? Error(p.timeoutText()) : d.error());
                c = std::move(*d);
                p.active = c->tls.get();
                SSL_SESSION* resume = loadSession(key);
                auto hs = co_await c->tls->handshake(u->host, resume);
                if (resume) SSL_SESSION_free(resume);
                p.active = nullptr;
                if (!hs) co_return transportError(p.timedOut ? Error(p.timeoutText()) : hs.error());
            }
            x = co_await exchange(*c, wire, req.method == "HEAD", p);
            if (x.err && reused && !x.anyResponseByte && !p.timedOut) continue;  // stale keep-alive connection
            if (!x.err && x.reusable) putIdle(key, std::move(c));
            break;
        }
        if (x.err && p.timedOut) x.err = Error(p.timeoutText());
        if (!x.headDone) co_return transportError(x.err);

        int code = x.head.code;
        std::string codeText = std::to_string(code);
        if (code < 300) {
            if (x.err) {
                observe("readError");
                co_return HttpResult{{}, x.err};
            }
            if (req.expectedDeviceID) {
                std::string got = x.head.get("X-Syncthing-Id");
                if (got != *req.expectedDeviceID) co_return HttpResult{{}, errorf("unexpected device ID: %s", got)};
            }
            observe(codeText);
            co_return HttpResult{std::move(x.body), Error()};
        }
        observe(codeText);
        co_return HttpResult{std::move(x.body), httpError(code, x.head.statusText())};
    }

    std::chrono::milliseconds limit_;
    std::chrono::milliseconds idleTimeout_;
    std::mutex mu_;
    IdleList lru_;  // oldest first
    std::map<std::string, std::vector<IdleList::iterator>> idle_;
    std::map<std::string, std::string> sessions_;  // DER-encoded, per pool key
};

}  // namespace

std::shared_ptr<HttpClient> newReadallHTTPClient(std::chrono::milliseconds limit, std::chrono::milliseconds idleTimeout) {
    return std::make_shared<ReadallClient>(limit, idleTimeout);
}

size_t idleConnections(HttpClient& c) {
    auto* r = dynamic_cast<ReadallClient*>(&c);
    return r ? r->idleCount() : 0;
}

std::shared_ptr<LimitedHTTPClient> countingHTTPClient() {
    static auto c = std::make_shared<LimitedHTTPClient>(std::make_shared<Semaphore>(25),
                                                         newReadallHTTPClient(std::chrono::seconds(10)));
    return c;
}

std::shared_ptr<HttpClient> newEventClient() { return newReadallHTTPClient(std::chrono::seconds(70)); }

std::string deviceAddress(const Device& d) {
    if (d.APIAddress.empty() || d.APIPort == 0) return {};
    std::string port = std::to_string(d.APIPort);
    if (d.APIAddress.find(':') != std::string::npos) return "[" + d.APIAddress + "]:" + port;
    return d.APIAddress + ":" + port;
}

namespace {
bool validMethod(std::string_view m) {
    if (m.empty()) return false;
    for (unsigned char c : m) {
        if (c <= ' ' || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    return true;
}
}  // namespace

asio::awaitable<Status> deviceRequest(HttpClient& client, const Device& device, std::string method, std::string path,
                                      std::optional<std::string> body, std::function<Status(std::string_view)> decode) {
    HttpRequest req;
    req.expectedDeviceID = device.DeviceID;
    req.reverseHTTP = device.APIReverseHTTP;
    req.url = strprintf("https://%s%s", deviceAddress(device), path);
    if (!validMethod(method)) co_return fail(errorf("creating request: %w", errorf("net/http: invalid method %q", method)));
    req.method = std::move(method);
    req.body = std::move(body);
    req.headers.emplace_back("X-API-Key", device.APIKey);
    auto r = co_await client.Do(std::move(req));
    if (r.err) co_return fail(errorf("performing request: %w", r.err));
    if (!decode) co_return Status{};
    auto st = decode(r.body);
    if (!st) co_return fail(errorf("unmarshalling response: %w", st.error()));
    co_return Status{};
}

}  // namespace tavro::monitor

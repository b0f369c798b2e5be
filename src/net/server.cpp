// The HTTP/1.1 server: one coroutine per connection on its own strand, TLS
// (or plain TCP) driven directly on the socket, Beast's request parser,
// read/write/idle time-outs, a body limit and a graceful stop.
#include <poll.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/budget.hpp"
#include "common/duration.hpp"
#include "common/format.hpp"
#include "common/httpstatus.hpp"
#include "common/time.hpp"
#include "net/server.hpp"
#include "net/taken.hpp"
#include "net/tlsconn.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace tavro::net {

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// System error texts in lower case, as in "bind: address already in use".
std::string lowerFirst(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

std::string endpointText(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6()) {
        auto v6 = a.to_v6();
        if (v6.is_v4_mapped()) return strprintf("%s:%d", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), ep.port());
        return strprintf("[%s]:%d", v6.to_string(), ep.port());
    }
    return strprintf("%s:%d", a.to_string(), ep.port());
}

// Splits "host:port" (host may be "[v6]" or empty).
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return fail(strprintf("listen tcp %s: address %s: missing port in address", s, s));
    std::string host(s.substr(0, colon));
    std::string port(s.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.find(':') != std::string::npos && s.front() != '[')
        return fail(strprintf("listen tcp %s: address %s: too many colons in address", s, s));
    return std::make_pair(host, port);
}

}  // namespace

class Conn;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    asio::any_io_executor ex;
    asio::strand<asio::any_io_executor> acceptStrand;
    tcp::acceptor acceptor;
    ServerOptions opts;
    Handler handler;
    std::unique_ptr<asio::ssl::context> ssl;
    tcp::endpoint local;

    std::atomic<bool> stopping{false};
    std::atomic<bool> served{false};
    // Bytes of the request bodies being read or handled (see bodyBudget).
    std::atomic<std::size_t> bodyBytes{0};

    // Takes `n` bytes of the body budget; false when they do not fit.
    bool takeBody(std::size_t n) {
        std::size_t cur = bodyBytes.load();
        do {
            if (n > opts.bodyBudget || cur > opts.bodyBudget - n) return false;
        } while (!bodyBytes.compare_exchange_weak(cur, cur + n));
        return true;
    }
    void giveBody(std::size_t n) { bodyBytes -= n; }
    std::mutex mu;
    std::set<std::shared_ptr<Conn>> conns;

    explicit Impl(asio::any_io_executor e)
        : ex(e), acceptStrand(asio::make_strand(e)), acceptor(acceptStrand) {}

    void log(std::string_view line) {
        if (opts.logger) opts.logger(line);
    }

    asio::awaitable<Status> acceptLoop();
};

// Header values go out on one line: a CR or LF a handler let through would
// start a header or a body of its own.
void appendFieldValue(std::string& out, std::string_view v) {
    for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// The status line and header of a response.
std::string responseHead(int status, const Headers& headers) {
    std::string out;
    out.reserve(256);
    auto text = httpStatusText(status);
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    if (text.empty()) out += "status code " + std::to_string(status);
    else out += text;
    out += "\r\n";
    for (auto& [k, v] : headers.all()) {
        appendFieldValue(out, k);
        out += ": ";
        appendFieldValue(out, v);
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

// Why a request's header cannot be trusted to say where the request ends,
// or empty. A proxy in front of the server may frame the bytes differently
// from us when a request carries a transfer coding we do not implement, or
// both Transfer-Encoding and Content-Length: what it forwards as a body
// would run here as a request of its own. So only a lone "chunked" is taken,
// never together with Content-Length (nor in HTTP/1.0, which has no
// transfer codings), and HTTP/1.1 needs exactly one Host.
template <class Header>
std::string framingFault(const Header& hdr) {
    std::vector<std::string_view> codings;
    bool hasTE = false;
    for (auto& f : hdr) {
        if (f.name() != http::field::transfer_encoding) continue;
        hasTE = true;
        std::string_view v = f.value();
        size_t i = 0;
        while (i <= v.size()) {
            size_t j = v.find(',', i);
            if (j == std::string_view::npos) j = v.size();
            std::string_view c = v.substr(i, j - i);
            while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.remove_prefix(1);
            while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
            if (!c.empty()) codings.push_back(c);
            i = j + 1;
        }
    }
    if (hasTE) {
        if (hdr.version() < 11) return "Transfer-Encoding in an HTTP/1.0 request";
        if (hdr.find(http::field::content_length) != hdr.end()) return "both Transfer-Encoding and Content-Length";
        if (codings.size() != 1 || !beast::iequals(codings[0], "chunked")) {
            std::string all;
            for (auto& f : hdr)
                if (f.name() == http::field::transfer_encoding) all += (all.empty() ? "" : ", ") + std::string(f.value());
            return "unsupported transfer encoding: " + quoteShort(all);
        }
    }
    if (hdr.version() == 11) {
        auto hosts = hdr.count(http::field::host);
        if (hosts == 0) return "missing required Host header";
        if (hosts > 1) return "too many Host headers";
    }
    return {};
}

// A request body's share of the server's body budget, given back when the
// request is done with.
class BodyShare {
public:
    BodyShare() = default;
    BodyShare(std::shared_ptr<Server::Impl> srv, std::size_t n) : srv_(std::move(srv)), n_(n) {}
    BodyShare(BodyShare&& o) noexcept : srv_(std::move(o.srv_)), n_(std::exchange(o.n_, 0)) {}
    BodyShare& operator=(BodyShare&& o) noexcept {
        release();
        srv_ = std::move(o.srv_);
        n_ = std::exchange(o.n_, 0);
        return *this;
    }
    ~BodyShare() { release(); }
    void release() {
        if (srv_ && n_) srv_->giveBody(n_);
        n_ = 0;
    }

private:
    std::shared_ptr<Server::Impl> srv_;
    std::size_t n_ = 0;
};

// How a request read ended when it did not give a request.
enum class ReadEnd { request, closed, badRequest, headerTooLarge, bodyTooLarge };

// One connection. Its coroutine, its deadline timer and every close request
// run on its strand.
class Conn : public std::enable_shared_from_this<Conn> {
public:
    Conn(std::shared_ptr<Server::Impl> srv, tcp::socket sock, std::string remote)
        : srv_(std::move(srv)), strand_(sock.get_executor()), timer_(strand_), remote_(std::move(remote)) {
        stream_ = std::make_unique<TlsConn>(std::move(sock), srv_->ssl ? srv_->ssl->native_handle() : nullptr, false);
    }

    void start() {
        auto self = shared_from_this();
        asio::co_spawn(strand_, run(), [self](std::exception_ptr ep) {
            if (ep) {
                try {
                    std::rethrow_exception(ep);
                } catch (const std::exception& e) {
                    self->srv_->log(strprintf("http: connection from %s ended: %s", self->remote_, e.what()));
                } catch (...) {
                }
            }
            self->finish();
        });
    }

    // Closes the connection if it is waiting for a request; a busy one ends
    // after its response. Runs on the connection's strand.
    void shutdownIfIdle() {
        asio::post(strand_, [self = shared_from_this()] {
            if (self->idle_ && !self->taken_ && self->stream_) self->stream_->abort("server stopping");
        });
    }

    // Ends the connection whatever it is doing (a taken one is no longer
    // the server's). Runs on the connection's strand.
    void cut() {
        asio::post(strand_, [self = shared_from_this()] {
            if (!self->taken_ && self->stream_) self->stream_->abort("server stopped");
        });
    }

private:
    using clock = std::chrono::steady_clock;

    void finish() {
        done_ = true;
        timer_.cancel();
        if (!taken_ && stream_) stream_->close();
        std::lock_guard lk(srv_->mu);
        srv_->conns.erase(shared_from_this());
    }

    // The read, write and idle time-outs: one deadline at a time, watched by
    // one timer wait that follows the deadline as it moves. When it passes,
    // the connection's pending wait fails.
    void setDeadline(std::chrono::milliseconds d) {
        deadline_ = clock::now() + d;
        if (!timerRunning_) {
            timerRunning_ = true;
            timer_.expires_at(deadline_);
            timer_.async_wait([w = weak_from_this()](const boost::system::error_code&) {
                if (auto self = w.lock()) self->onTimer();
            });
        } else if (deadline_ < timer_.expiry()) {
            timer_.expires_at(deadline_);  // the wait ends early and onTimer waits again
        }
    }
    void clearDeadline() { deadline_ = clock::time_point::max(); }

    void onTimer() {
        if (done_ || deadline_ == clock::time_point::max()) {
            timerRunning_ = false;
            return;
        }
        if (clock::now() >= deadline_) {
            timerRunning_ = false;
            if (stream_ && !taken_) stream_->abort("i/o timeout");
            return;
        }
        timer_.expires_at(deadline_);
        timer_.async_wait([w = weak_from_this()](const boost::system::error_code&) {
            if (auto self = w.lock()) self->onTimer();
        });
    }

    asio::awaitable<void> run() {
        if (stream_->tls()) {
            setDeadline(srv_->opts.readTimeout);
            idle_ = true;  // no request yet: a stop need not wait for the handshake
            auto st = co_await stream_->handshake();
            idle_ = false;
            if (!st) {
                const auto& m = st.error().message();
                if (m != "tls handshake: EOF" && m != "i/o timeout" && m != "server stopping")
                    srv_->log(strprintf("http: TLS handshake error from %s: %s", remote_, m));
                co_return;
            }
            peerCerts_ = stream_->peerCertificates();
        }
        bool linger = co_await serveRequests();
        if (taken_ || !linger) co_return;
        // The answer said the connection ends: stop sending, then read and
        // drop what the peer still sends for a while, so that our close does
        // not reset the connection before the peer has read the answer.
        stream_->shutdownSend();
        idle_ = true;  // a stop need not wait for this
        setDeadline(std::chrono::seconds(5));
        // On the heap: an array here would live in every connection's frame.
        std::string scratch(16384, '\0');
        std::size_t dropped = 0;
        while (dropped < (64u << 20)) {
            boost::system::error_code ec;
            std::size_t n = stream_->socket().read_some(asio::buffer(scratch), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                auto [wec] = co_await stream_->socket().async_wait(tcp::socket::wait_read, tuple_awaitable);
                if (wec) break;
                continue;
            }
            if (ec || n == 0) break;
            dropped += n;
        }
    }

    // Reads more bytes into the buffer; false at the end of the stream, on an
    // error or at a deadline.
    asio::awaitable<bool> fill(beast::flat_buffer& buf) {
        auto mb = buf.prepare(16384);
        auto n = co_await stream_->readSome(static_cast<char*>(mb.data()), mb.size());
        if (!n || *n == 0) co_return false;
        buf.commit(*n);
        co_return true;
    }

    // Reads one request into the parser, the header first.
    asio::awaitable<ReadEnd> readRequest(beast::flat_buffer& buf, http::request_parser<http::string_body>& parser) {
        beast::error_code ec;
        bool reading = false;
        for (;;) {
            if (buf.size() > 0) {
                if (!reading) {
                    // The first byte of a request: from here the read time-out applies.
                    reading = true;
                    idle_ = false;
                    setDeadline(srv_->opts.readTimeout);
                }
                std::size_t used = 0;
                try {
                    used = parser.put(buf.data(), ec);
                } catch (const std::length_error&) {
                    // Beast keeps a field of at most 64 KiB and throws for a longer one.
                    co_return ReadEnd::headerTooLarge;
                }
                buf.consume(used);
                if (!ec && parser.is_header_done()) co_return ReadEnd::request;
                if (ec && ec != http::error::need_more) {
                    if (ec == http::error::header_limit) co_return ReadEnd::headerTooLarge;
                    if (ec == http::error::body_limit) co_return ReadEnd::bodyTooLarge;
                    co_return ReadEnd::badRequest;
                }
                ec = {};
            }
            bool more = co_await fill(buf);
            if (!more) co_return ReadEnd::closed;
        }
    }

    asio::awaitable<ReadEnd> readBody(beast::flat_buffer& buf, http::request_parser<http::string_body>& parser) {
        beast::error_code ec;
        parser.eager(true);
        while (!parser.is_done()) {
            if (buf.size() > 0) {
                std::size_t used = 0;
                try {
                    used = parser.put(buf.data(), ec);
                } catch (const std::length_error&) {
                    co_return ReadEnd::headerTooLarge;  // a trailer field over 64 KiB
                }
                buf.consume(used);
                if (ec == http::error::body_limit) co_return ReadEnd::bodyTooLarge;
                if (ec && ec != http::error::need_more) co_return ReadEnd::badRequest;
                ec = {};
                if (parser.is_done()) break;
            }
            bool more = co_await fill(buf);
            if (!more) co_return ReadEnd::closed;
        }
        co_return ReadEnd::request;
    }

    asio::awaitable<bool> write(std::string_view head, std::string_view body) {
        setDeadline(srv_->opts.writeTimeout);
        // The head travels in the first TLS record together with the start
        // of the body (a record holds up to 16 KiB).
        constexpr std::size_t record = 16384;
        Status st;
        if (head.size() < record) {
            std::size_t take = std::min(body.size(), record - head.size());
            std::string first;
            first.reserve(head.size() + take);
            first.append(head).append(body.substr(0, take));
            body.remove_prefix(take);
            st = co_await stream_->writeAll(first);
        } else {
            st = co_await stream_->writeAll(head);
        }
        if (st && !body.empty()) st = co_await stream_->writeAll(body);
        clearDeadline();
        co_return static_cast<bool>(st);
    }

    // Serves requests until the connection ends. True when the last answer
    // closed the connection (the peer may still be sending).
    asio::awaitable<bool> serveRequests() {
        beast::flat_buffer buf;
        for (;;) {
            if (srv_->stopping) co_return false;
            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<uint32_t>(srv_->opts.maxHeaderBytes));
            parser.body_limit(srv_->opts.maxBodyBytes);

            // Waiting for the next request: the idle time-out applies and a
            // stop may close the connection.
            idle_ = buf.size() == 0;
            setDeadline(idle_ ? srv_->opts.idleTimeout : srv_->opts.readTimeout);
            auto end = co_await readRequest(buf, parser);
            idle_ = false;
            if (end == ReadEnd::closed) co_return false;
            if (end == ReadEnd::headerTooLarge) co_return co_await sendStatus(431);
            if (end == ReadEnd::bodyTooLarge) co_return co_await sendStatus(413, bodyTooLarge(srv_->opts.maxBodyBytes));
            if (end == ReadEnd::badRequest) co_return co_await sendStatus(400);

            auto& hdr = parser.get();
            if (hdr.version() < 10 || hdr.version() > 11) co_return co_await sendStatus(505);
            // Methods are case-sensitive: "get" is not GET, and no route
            // serves a method HTTP does not define.
            if (hdr.method() == http::verb::unknown) co_return co_await sendStatus(501);
            if (auto fault = framingFault(hdr); !fault.empty()) co_return co_await sendStatus(400, fault);

            // The request as the handler sees it, but for the body: what
            // decides how much of a body may follow.
            Request req;
            req.method = std::string(hdr.method_string());
            bool targetOK = setRequestTarget(req, std::string(hdr.target()));
            req.remoteAddr = remote_;
            req.tls = stream_->tls();
            req.peerCertificates = peerCerts_;
            for (auto& f : hdr) req.headers.add(std::string(f.name_string()), std::string(f.value()));

            BodyShare share;
            if (!parser.is_done()) {
                std::size_t limit = srv_->opts.maxBodyBytes;
                if (srv_->opts.bodyLimit) limit = std::min(limit, srv_->opts.bodyLimit(req));
                auto cl = parser.content_length();
                if (cl && *cl > limit) co_return co_await sendStatus(413, bodyTooLarge(limit));
                // A chunked body counts with its bound: how much of it
                // will come is known only at its end.
                std::size_t claim = cl ? std::size_t(*cl) : limit;
                if (!srv_->takeBody(claim)) {
                    co_return co_await sendStatus(
                        503, strprintf("request bodies being received exceed %s; try again later", byteSize(int64_t(srv_->opts.bodyBudget))));
                }
                share = BodyShare(srv_, claim);
                parser.body_limit(limit);
                if (beast::iequals(hdr[http::field::expect], "100-continue") && buf.size() == 0) {
                    if (!co_await write("HTTP/1.1 100 Continue\r\n\r\n", {})) co_return false;
                }
                setDeadline(srv_->opts.readTimeout);
                end = co_await readBody(buf, parser);
                if (end == ReadEnd::closed) co_return false;
                if (end == ReadEnd::bodyTooLarge) co_return co_await sendStatus(413, bodyTooLarge(limit));
                if (end == ReadEnd::badRequest) co_return co_await sendStatus(400);
            }
            auto msg = parser.release();
            clearDeadline();
            req.body = std::move(msg.body());
            req.clientGone = [fd = stream_->socket().native_handle()] {
                // The peer's FIN (or a reset) shows before anything is read.
                pollfd p{fd, POLLRDHUP, 0};
                return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
            };
            bool keepAlive = msg.keep_alive();
            bool http10 = msg.version() == 10;
            bool head = msg.method() == http::verb::head;

            Response res;
            if (!targetOK) {
                writeError(res, 400, "400 Bad Request");
                res.close = true;
            } else {
                try {
                    co_await srv_->handler(req, res);
                } catch (const std::exception& e) {
                    srv_->log(strprintf("http: panic serving %s: %s", remote_, e.what()));
                    co_return false;
                }
            }

            // The body is done with (a handler that keeps it has copied it).
            req.body = std::string();
            share.release();

            if (res.takeOver) {
                // Out of the server's hands: no time-outs, no more reading.
                clearDeadline();
                std::string leftover(static_cast<const char*>(buf.data().data()), buf.size());
                taken_ = true;
                idle_ = false;
                auto taken = std::make_shared<TakenConnection>(std::move(stream_), std::move(leftover), remote_);
                auto fn = std::move(res.takeOver);
                co_await fn(std::move(taken));
                co_return false;
            }

            Headers& h = res.headers;
            if (!h.has("Date")) h.add("Date", httpDate(timeNow().sec));
            bool bodyAllowed = !(res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200));
            if (bodyAllowed) {
                if (!res.body.empty() && !h.has("Content-Type")) h.add("Content-Type", "text/plain; charset=utf-8");
                if (!h.has("Content-Length")) h.add("Content-Length", std::to_string(res.body.size()));
            } else {
                h.del("Content-Length");
            }
            bool close = !keepAlive || res.close || srv_->stopping;
            h.del("Connection");
            if (close) h.add("Connection", "close");
            else if (http10) h.add("Connection", "keep-alive");
            std::string headText = responseHead(res.status, h);
            std::string_view body = bodyAllowed && !head ? std::string_view(res.body) : std::string_view();
            if (!co_await write(headText, body)) co_return false;
            if (close) co_return true;
        }
    }

    static std::string bodyTooLarge(std::size_t limit) {
        return strprintf("request body larger than %s", byteSize(int64_t(limit)));
    }

    // A plain-text error answer that ends the connection.
    asio::awaitable<bool> sendStatus(int status, std::string_view detail = {}) {
        std::string text = strprintf("%d %s", status, httpStatusText(status));
        if (!detail.empty()) text += strprintf(": %s", detail);
        Headers h;
        h.add("Content-Type", "text/plain; charset=utf-8");
        h.add("Connection", "close");
        h.add("Content-Length", std::to_string(text.size()));
        if (!co_await write(responseHead(status, h), text)) co_return false;
        co_return true;
    }

    std::shared_ptr<Server::Impl> srv_;
    asio::any_io_executor strand_;
    asio::steady_timer timer_;
    std::string remote_;
    std::unique_ptr<TlsConn> stream_;
    std::vector<std::string> peerCerts_;
    clock::time_point deadline_ = clock::time_point::max();
    bool timerRunning_ = false;
    bool idle_ = false;
    bool taken_ = false;
    bool done_ = false;
};

asio::awaitable<Status> Server::Impl::acceptLoop() {
    Status result;
    for (;;) {
        auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(ex), tuple_awaitable);
        if (stopping) break;
        if (ec) {
            if (ec == asio::error::operation_aborted) break;
            // Running out of descriptors and similar passing troubles: back off a little.
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::connection_aborted) {
                asio::steady_timer t(acceptStrand, std::chrono::milliseconds(50));
                co_await t.async_wait(tuple_awaitable);
                continue;
            }
            result = fail(strprintf("accept tcp %s: %s", endpointText(local), ec.message()));
            break;
        }
        beast::error_code ignore;
        auto remote = sock.remote_endpoint(ignore);
        auto c = std::make_shared<Conn>(shared_from_this(), std::move(sock), endpointText(remote));
        {
            std::lock_guard lk(mu);
            conns.insert(c);
        }
        c->start();
    }
    beast::error_code ignore;
    acceptor.close(ignore);
    co_return result;
}

int tlsMinVersion(std::string_view text) {
    if (text == "1.0") return 0x0301;
    if (text == "1.1") return 0x0302;
    return 0x0303;
}

Result<std::unique_ptr<Server>> Server::listen(asio::any_io_executor ex, ServerOptions opts, Handler handler) {
    auto impl = std::make_shared<Impl>(ex);
    impl->handler = std::move(handler);

    if (opts.tls) {
        auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        beast::error_code ec;
        ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::single_dh_use, ec);
        ctx->use_certificate_chain(asio::buffer(opts.tls->certPEM), ec);
        if (ec) return fail(strprintf("tls: loading certificate: %s", ec.message()));
        ctx->use_private_key(asio::buffer(opts.tls->keyPEM), asio::ssl::context::pem, ec);
        if (ec) return fail(strprintf("tls: loading key: %s", ec.message()));
        if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) return fail("tls: private key does not match public key");
        int minVersion = tlsMinVersion(opts.tls->minVersion);
        SSL_CTX_set_min_proto_version(ctx->native_handle(), minVersion);
        // TLS 1.0 and 1.1 sign the handshake with SHA-1, which OpenSSL's
        // default security level refuses: every such handshake would fail.
        // An operator who asks for them gets them on this listener only.
        if (minVersion < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx->native_handle(), 0);
        if (opts.tls->requireClientCertificate) {
            // Any certificate will do; OpenSSL still checks the client's
            // signature over the handshake. A resumed session would carry the
            // leaf without the rest of the chain the client sent.
            SSL_CTX_set_verify(ctx->native_handle(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                               [](int, X509_STORE_CTX*) { return 1; });
            SSL_CTX_set_session_cache_mode(ctx->native_handle(), SSL_SESS_CACHE_OFF);
            SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_TICKET);
            SSL_CTX_set_num_tickets(ctx->native_handle(), 0);
        } else if (opts.tls->requestClientCertificate) {
            SSL_CTX_set_verify(ctx->native_handle(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
            // With peer verification on, OpenSSL refuses to resume a session
            // (failing the handshake) unless sessions carry a context. A
            // resumed session keeps the client's leaf certificate.
            static constexpr unsigned char sidContext[] = "tavro-api";
            SSL_CTX_set_session_id_context(ctx->native_handle(), sidContext, sizeof sidContext - 1);
        }
        // HTTP/1.1 only: no ALPN callback, so no HTTP/2 is ever agreed.
        impl->ssl = std::move(ctx);
    }

    auto hp = splitHostPort(opts.listenAddress);
    if (!hp) return fail(hp.error());
    auto [host, port] = *hp;
    std::vector<tcp::endpoint> candidates;
    beast::error_code ec;
    if (host.empty()) {
        candidates.emplace_back(tcp::v6(), 0);
        candidates.emplace_back(tcp::v4(), 0);
    } else {
        tcp::resolver r(ex);
        auto results = r.resolve(host, "0", ec);
        if (ec) return fail(strprintf("listen tcp %s: lookup %s: %s", opts.listenAddress, host, lowerFirst(ec.message())));
        for (auto& e : results) candidates.push_back(e.endpoint());
    }
    unsigned long portNum = 0;
    try {
        size_t used = 0;
        portNum = port.empty() ? 0 : std::stoul(port, &used);
        if (used != port.size() || portNum > 65535) throw std::out_of_range("port");
    } catch (...) {
        return fail(strprintf("listen tcp %s: address %s: invalid port", opts.listenAddress, port));
    }
    Error lastErr("listen: no address");
    bool bound = false;
    for (auto ep : candidates) {
        ep.port(static_cast<uint16_t>(portNum));
        ec = {};
        impl->acceptor.open(ep.protocol(), ec);
        if (!ec && ep.address().is_v6() && host.empty()) impl->acceptor.set_option(asio::ip::v6_only(false), ec);
        if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) impl->acceptor.bind(ep, ec);
        if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) {
            bound = true;
            break;
        }
        lastErr = Error(strprintf("listen tcp %s: bind: %s", opts.listenAddress, lowerFirst(ec.message())));
        beast::error_code ignore;
        impl->acceptor.close(ignore);
    }
    if (!bound) return fail(lastErr);
    impl->local = impl->acceptor.local_endpoint(ec);
    impl->opts = std::move(opts);
    if (impl->opts.tls && tlsMinVersion(impl->opts.tls->minVersion) < TLS1_2_VERSION)
        impl->log(strprintf("Old TLS versions enabled on %s: TLS %s and later accepted (OpenSSL security level 0 on this listener)",
                            endpointText(impl->local), impl->opts.tls->minVersion));

    std::unique_ptr<Server> s(new Server());
    s->impl_ = std::move(impl);
    return s;
}

Server::~Server() {
    if (impl_) {
        stop();
    }
}

std::string Server::address() const { return endpointText(impl_->local); }
uint16_t Server::port() const { return impl_->local.port(); }

asio::awaitable<Status> Server::serve() {
    auto impl = impl_;
    if (impl->served.exchange(true)) co_return fail("http: Server closed");
    Status st;
    if (!impl->stopping) st = co_await asio::co_spawn(impl->acceptStrand, impl->acceptLoop(), asio::use_awaitable);
    // Let the requests in flight finish, for at most the drain time-out
    // after a stop; then the connections still busy are cut.
    asio::steady_timer t(co_await asio::this_coro::executor);
    auto cutAt = std::chrono::steady_clock::now() + impl->opts.drainTimeout;
    for (;;) {
        {
            std::lock_guard lk(impl->mu);
            if (impl->conns.empty()) break;
            if (impl->stopping) {
                if (std::chrono::steady_clock::now() >= cutAt) {
                    impl->log(strprintf("http: %d connections still busy %s after the stop, closing them", impl->conns.size(),
                                        formatDuration(impl->opts.drainTimeout)));
                    for (auto& c : impl->conns) c->cut();
                    break;
                }
                for (auto& c : impl->conns) c->shutdownIfIdle();
            }
        }
        t.expires_after(std::chrono::milliseconds(20));
        co_await t.async_wait(tuple_awaitable);
    }
    if (impl->stopping) co_return Status{};
    co_return st;
}

void Server::stop() {
    auto impl = impl_;
    if (impl->stopping.exchange(true)) return;
    asio::post(impl->acceptStrand, [impl] {
        beast::error_code ignore;
        impl->acceptor.cancel(ignore);
        impl->acceptor.close(ignore);
    });
    std::lock_guard lk(impl->mu);
    for (auto& c : impl->conns) c->shutdownIfIdle();
}

}  // namespace tavro::net

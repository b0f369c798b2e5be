// The HTTP/1.1 server on Beast: one coroutine per connection on its own
// strand, optional TLS through Asio SSL, read/write/idle time-outs, a body
// limit and a graceful stop.
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "common/format.hpp"
#include "common/httpstatus.hpp"
#include "common/time.hpp"
#include "net/http.hpp"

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

// A taken connection over a plain or TLS stream, with the bytes the server
// had already read past the request.
template <class Stream>
class Taken : public TakenConnection {
public:
    Taken(std::unique_ptr<Stream> s, std::string leftover, std::string remote)
        : s_(std::move(s)), leftover_(std::move(leftover)), remote_(std::move(remote)) {}

    asio::awaitable<Result<std::size_t>> readSome(char* data, std::size_t size) override {
        if (!leftover_.empty()) {
            std::size_t n = std::min(size, leftover_.size());
            std::memcpy(data, leftover_.data(), n);
            leftover_.erase(0, n);
            co_return n;
        }
        auto [ec, n] = co_await s_->async_read_some(asio::buffer(data, size), tuple_awaitable);
        if (ec) co_return fail(ec.message());
        co_return n;
    }

    asio::awaitable<Status> writeAll(const char* data, std::size_t size) override {
        auto [ec, n] = co_await asio::async_write(*s_, asio::buffer(data, size), tuple_awaitable);
        (void)n;
        if (ec) co_return fail(ec.message());
        co_return Status{};
    }

    void close() override {
        beast::error_code ignore;
        beast::get_lowest_layer(*s_).socket().shutdown(tcp::socket::shutdown_both, ignore);
        beast::get_lowest_layer(*s_).socket().close(ignore);
    }

    std::string remoteAddr() const override { return remote_; }
    ~Taken() override { close(); }

private:
    std::unique_ptr<Stream> s_;
    std::string leftover_;
    std::string remote_;
};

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
    std::mutex mu;
    std::set<std::shared_ptr<Conn>> conns;

    explicit Impl(asio::any_io_executor e)
        : ex(e), acceptStrand(asio::make_strand(e)), acceptor(acceptStrand) {}

    void log(std::string_view line) {
        if (opts.logger) opts.logger(line);
    }

    asio::awaitable<Status> acceptLoop();
};

// One connection. Its coroutine and every close request run on its strand.
class Conn : public std::enable_shared_from_this<Conn> {
public:
    Conn(std::shared_ptr<Server::Impl> srv, tcp::socket sock, std::string remote)
        : srv_(std::move(srv)), strand_(sock.get_executor()), remote_(std::move(remote)) {
        if (srv_->ssl)
            tlsStream_ = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(beast::tcp_stream(std::move(sock)), *srv_->ssl);
        else
            plainStream_ = std::make_unique<beast::tcp_stream>(std::move(sock));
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
            if (self->idle_ && !self->taken_) self->lowest().socket().close();
        });
    }

private:
    beast::tcp_stream& lowest() { return tlsStream_ ? beast::get_lowest_layer(*tlsStream_) : *plainStream_; }

    void finish() {
        if (!taken_) {
            beast::error_code ec;
            lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
            lowest().socket().close(ec);
        }
        std::lock_guard lk(srv_->mu);
        srv_->conns.erase(shared_from_this());
    }

    asio::awaitable<void> run() {
        if (tlsStream_) {
            lowest().expires_after(srv_->opts.readTimeout);
            auto [ec] = co_await tlsStream_->async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
            if (ec) {
                if (ec != asio::error::operation_aborted && ec != asio::error::eof)
                    srv_->log(strprintf("http: TLS handshake error from %s: %s", remote_, ec.message()));
                co_return;
            }
            co_await serveRequests(*tlsStream_);
            if (taken_) co_return;
            lowest().expires_after(std::chrono::seconds(5));
            co_await tlsStream_->async_shutdown(tuple_awaitable);
        } else {
            co_await serveRequests(*plainStream_);
        }
    }

    template <class Stream>
    asio::awaitable<void> writeRaw(Stream& s, http::response<http::string_body>& res) {
        lowest().expires_after(srv_->opts.writeTimeout);
        auto [ec, n] = co_await http::async_write(s, res, tuple_awaitable);
        (void)n;
        if (ec) throw beast::system_error(ec);
    }

    template <class Stream>
    asio::awaitable<void> serveRequests(Stream& stream) {
        beast::flat_buffer buf;
        for (;;) {
            if (srv_->stopping) co_return;
            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<uint32_t>(srv_->opts.maxHeaderBytes));
            parser.body_limit(srv_->opts.maxBodyBytes);

            // Waiting for the next request: the idle time-out applies and a
            // stop may close the connection.
            idle_ = buf.size() == 0;
            lowest().expires_after(buf.size() == 0 ? srv_->opts.idleTimeout : srv_->opts.readTimeout);
            auto [ec, n] = co_await http::async_read_header(stream, buf, parser, tuple_awaitable);
            (void)n;
            idle_ = false;
            if (ec) {
                if (ec == http::error::header_limit) co_await sendStatus(stream, 431);
                else if (ec == http::error::body_limit) co_await sendStatus(stream, 413);
                else if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::operation_aborted &&
                         ec != beast::error::timeout && ec != asio::error::connection_reset && ec != asio::error::bad_descriptor &&
                         ec != asio::ssl::error::stream_truncated)
                    co_await sendStatus(stream, 400);
                co_return;
            }
            auto& hdr = parser.get();
            if (hdr.version() < 10 || hdr.version() > 11) {
                co_await sendStatus(stream, 505);
                co_return;
            }
            if (auto cl = parser.content_length(); cl && *cl > srv_->opts.maxBodyBytes) {
                co_await sendStatus(stream, 413);
                co_return;
            }
            if (beast::iequals(hdr[http::field::expect], "100-continue") && !parser.is_done()) {
                http::response<http::empty_body> cont{http::status::continue_, hdr.version()};
                lowest().expires_after(srv_->opts.writeTimeout);
                auto [wec, wn] = co_await http::async_write(stream, cont, tuple_awaitable);
                (void)wn;
                if (wec) co_return;
            }
            if (!parser.is_done()) {
                lowest().expires_after(srv_->opts.readTimeout);
                auto [bec, bn] = co_await http::async_read(stream, buf, parser, tuple_awaitable);
                (void)bn;
                if (bec) {
                    if (bec == http::error::body_limit) co_await sendStatus(stream, 413);
                    co_return;
                }
            }
            auto msg = parser.release();
            lowest().expires_never();

            Request req;
            req.method = std::string(msg.method_string());
            req.target = std::string(msg.target());
            size_t q = req.target.find('?');
            req.rawPath = req.target.substr(0, q);
            if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
            if (req.rawPath.starts_with("http://") || req.rawPath.starts_with("https://")) {
                size_t slash = req.rawPath.find('/', req.rawPath.find("//") + 2);
                req.rawPath = slash == std::string::npos ? "/" : req.rawPath.substr(slash);
            }
            auto decoded = unescapePath(req.rawPath);
            req.remoteAddr = remote_;
            req.tls = tlsStream_ != nullptr;
            for (auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
            req.body = std::move(msg.body());
            bool keepAlive = msg.keep_alive();
            bool head = msg.method() == http::verb::head;

            Response res;
            if (!decoded || req.rawPath.empty() || req.rawPath.front() != '/') {
                writeError(res, 400, "400 Bad Request");
                res.close = true;
            } else {
                req.path = std::move(*decoded);
                try {
                    co_await srv_->handler(req, res);
                } catch (const std::exception& e) {
                    srv_->log(strprintf("http: panic serving %s: %s", remote_, e.what()));
                    co_return;
                }
            }

            if (res.takeOver) {
                // Out of the server's hands: no time-outs, no more reading.
                lowest().expires_never();
                std::string leftover(static_cast<const char*>(buf.data().data()), buf.size());
                std::shared_ptr<TakenConnection> taken;
                taken_ = true;
                idle_ = false;
                if (tlsStream_)
                    taken = std::make_shared<Taken<beast::ssl_stream<beast::tcp_stream>>>(std::move(tlsStream_), std::move(leftover), remote_);
                else
                    taken = std::make_shared<Taken<beast::tcp_stream>>(std::move(plainStream_), std::move(leftover), remote_);
                auto fn = std::move(res.takeOver);
                co_await fn(std::move(taken));
                co_return;
            }

            http::response<http::string_body> out{static_cast<http::status>(res.status), msg.version()};
            for (auto& [k, v] : res.headers.all()) out.insert(k, v);
            if (!out.count(http::field::date)) out.set(http::field::date, httpDate(timeNow().sec));
            bool bodyAllowed = !(res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200));
            if (bodyAllowed) {
                if (!res.body.empty() && !out.count(http::field::content_type))
                    out.set(http::field::content_type, "text/plain; charset=utf-8");
                if (!out.count(http::field::content_length)) out.content_length(res.body.size());
                if (!head) out.body() = std::move(res.body);
            } else {
                out.erase(http::field::content_length);
            }
            bool close = !keepAlive || res.close || srv_->stopping;
            out.keep_alive(!close);
            co_await writeRaw(stream, out);
            if (close) co_return;
        }
    }

    template <class Stream>
    asio::awaitable<void> sendStatus(Stream& stream, int status) {
        http::response<http::string_body> out{static_cast<http::status>(status), 11};
        std::string text = strprintf("%d %s", status, httpStatusText(status));
        out.set(http::field::content_type, "text/plain; charset=utf-8");
        out.set(http::field::connection, "close");
        out.body() = text;
        out.prepare_payload();
        lowest().expires_after(srv_->opts.writeTimeout);
        auto [ec, n] = co_await http::async_write(stream, out, tuple_awaitable);
        (void)ec;
        (void)n;
    }

    std::shared_ptr<Server::Impl> srv_;
    asio::any_io_executor strand_;
    std::string remote_;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tlsStream_;
    std::unique_ptr<beast::tcp_stream> plainStream_;
    bool idle_ = false;
    bool taken_ = false;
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
        SSL_CTX_set_min_proto_version(ctx->native_handle(), tlsMinVersion(opts.tls->minVersion));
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
    // Let the requests in flight finish (no deadline).
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lk(impl->mu);
            if (impl->conns.empty()) break;
            if (impl->stopping)
                for (auto& c : impl->conns) c->shutdownIfIdle();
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

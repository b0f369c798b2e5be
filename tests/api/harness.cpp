/*
 * Runs an API service inside the test process and talks to it over loopback with blocking sockets.
 * The constructor fills in test defaults, creates the service and runs its coroutine on two
 * threads of a private io_context, while the client functions each use their own io_context on the
 * caller's thread. Plain and TLS connections share the same templated exchange code. Shutdown
 * order matters: the service is stopped, the threads joined and the worker pool drained before the
 * I/O objects and then the io_context are destroyed.
 */
#include "harness.hpp"

#include <algorithm>
#include <latch>
#include <mutex>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "common/supervisor.hpp"
#include "common/utf8.hpp"
#include "common/workers.hpp"
#include "net/http.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace tavro::testing {

std::string testSystemKey() {
    // The bytes are fixed, so tests can rebuild the same key. Values wrap at 256: index 36 gives
    // 255 and index 37 gives 262, stored as 6.
    std::string k(96, '\0');
    for (int i = 0; i < 96; ++i) k[i] = static_cast<char>(i * 7 + 3);
    return k;
}

// Returns the first match, ignoring case. An absent header and one with an empty value both give
// an empty string; has() tells them apart.
std::string HTTPResult::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (utf8::equalFold(k, name)) return v;
    return {};
}

bool HTTPResult::has(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (utf8::equalFold(k, name)) return true;
    return false;
}

std::vector<std::string> HTTPResult::headerValues(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& [k, v] : headers)
        if (utf8::equalFold(k, name)) out.push_back(v);
    return out;
}

namespace {

// Builds the request as raw text, not through Beast, so a test can send a Content-Length that
// disagrees with the body.
template <class Stream>
HTTPResult exchange(Stream& s, const std::string& method, const std::string& target, const HeaderList& headers,
                    const std::string& body, const ClientOptions& o) {
    HTTPResult out;
    beast::error_code ec;
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
    if (o.chunked) {
        raw += "Transfer-Encoding: chunked\r\n\r\n";
        // A 2500-byte body goes out as chunks of 3e8, 3e8 and 1f4 (hex for 1000, 1000, 500); an
        // empty body sends just the terminating chunk.
        for (size_t i = 0; i < body.size(); i += 1000) {
            std::string part = body.substr(i, 1000);
            char len[32];
            std::snprintf(len, sizeof len, "%zx\r\n", part.size());
            raw += len + part + "\r\n";
        }
        raw += "0\r\n\r\n";
    } else {
        uint64_t cl = o.contentLength.value_or(body.size());
        // A bodyless GET carries no Content-Length, while an empty POST or PUT states 0.
        if (cl || !body.empty() || method == "POST" || method == "PUT") raw += "Content-Length: " + std::to_string(cl) + "\r\n";
        raw += "\r\n" + body;
    }
    asio::write(s, asio::buffer(raw), ec);
    // A server that refuses the body may close before reading all of it:
    // the answer is still there to read.
    beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    p.body_limit(1 << 30);
    // A HEAD response may announce a length but has no body; without this the parser would wait
    // for one.
    p.skip(method == "HEAD");
    http::read(s, buf, p, ec);
    // Once the header is complete, a read error is tolerated and whatever body arrived is returned
    // with error left empty.
    if (ec && !p.is_header_done()) {
        out.error = ec.message();
        return out;
    }
    auto& res = p.get();
    out.status = res.result_int();
    for (auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = res.body();
    return out;
}

}  // namespace

HTTPResult httpRequest(uint16_t port, std::string method, std::string target, HeaderList headers, std::string body, ClientOptions o) {
    asio::io_context io;
    tcp::socket sock(io);
    beast::error_code ec;
    if (!o.sourceAddress.empty()) {
        // bind needs an open socket, and connect would otherwise open it itself. Port 0 leaves the
        // local port to the system.
        sock.open(tcp::v4(), ec);
        if (!ec) sock.bind(tcp::endpoint(asio::ip::make_address(o.sourceAddress), 0), ec);
    }
    if (!ec) sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    HTTPResult out;
    if (ec) {
        out.error = ec.message();
        return out;
    }
    if (!o.tls) return exchange(sock, method, target, headers, body, o);
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    if (o.maxTLSVersion) SSL_CTX_set_max_proto_version(ctx.native_handle(), o.maxTLSVersion);
    if (o.maxTLSVersion && o.maxTLSVersion < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx.native_handle(), 0);
    asio::ssl::stream<tcp::socket> s(std::move(sock), ctx);
    s.handshake(asio::ssl::stream_base::client, ec);
    if (ec) {
        out.error = "handshake: " + ec.message();
        return out;
    }
    out = exchange(s, method, target, headers, body, o);
    // This entry is added locally, not sent by the server, so tests can check the negotiated
    // version.
    if (out.error.empty()) out.headers.emplace_back("X-Test-TLS-Version", SSL_get_version(s.native_handle()));
    return out;
}

namespace {
template <class Stream>
std::string converse(Stream& s, const std::vector<std::pair<std::string, std::size_t>>& steps) {
    std::string out;
    for (auto& [text, n] : steps) {
        beast::error_code ec;
        asio::write(s, asio::buffer(text), ec);
        if (ec) return out;
        std::string got(n, '\0');
        // On an early close r is below n, so just the bytes that arrived are kept.
        std::size_t r = asio::read(s, asio::buffer(got), ec);
        out += got.substr(0, r);
        if (ec) return out;
    }
    return out;
}
}  // namespace

// A failed connect or handshake yields an empty string, the same as a conversation that read
// nothing.
std::string rawConversation(uint16_t port, bool tls, const std::vector<std::pair<std::string, std::size_t>>& steps) {
    asio::io_context io;
    tcp::socket sock(io);
    beast::error_code ec;
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return {};
    if (!tls) return converse(sock, steps);
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<tcp::socket> s(std::move(sock), ctx);
    s.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return {};
    return converse(s, steps);
}

struct APIServer::Impl {
    asio::io_context io;
    // Keeps run() from returning while no handler is pending; stop() must release it before
    // joining.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads;
    // Guards lines, which the logger appends to while a test may be reading them.
    std::mutex mu;
    std::vector<std::string> lines;
    bool served = false;
};

APIServer::APIServer(APIOptions opts, bool tls) : impl_(std::make_unique<Impl>()), tls_(tls) {
    opts.executor = impl_->io.get_executor();
    // Port 0 picks a free port, read back below through port(); any other address is kept.
    opts.listenAddress = opts.listenAddress == ":2525" ? "127.0.0.1:0" : opts.listenAddress;
    if (tls && !opts.certificate) {
        // Generated once per process and shared by later servers.
        static CertPair cert = makeSelfSigned();
        opts.certificate = APIOptions::Certificate{cert.certPEM, cert.keyPEM};
    }
    if (!tls) opts.certificate.reset();
    if (opts.systemKey.empty()) opts.systemKey = testSystemKey();
    auto* impl = impl_.get();
    opts.logger = [impl](std::string_view l) {
        std::lock_guard lk(impl->mu);
        impl->lines.emplace_back(l);
    };
    auto a = newAPI(std::move(opts));
    if (!a) {
        // On failure api stays null, port_ stays 0 and no thread starts; stop() copes with that
        // state.
        startError = a.error().message();
        return;
    }
    api = *a;
    port_ = api->port();
    // Supervised as the server does it, under the label "api".
    labeled_ = labeledService("api", api);
    asio::co_spawn(impl_->io, labeled_->Serve(), asio::detached);
    for (int i = 0; i < 2; ++i) impl_->threads.emplace_back([impl] { impl->io.run(); });
}

namespace {
// A worker that has just handed a result back may still hold a reference to
// a strand of our io_context for a moment; make every worker thread pass a
// barrier, so that none does, before the io_context goes away.
void drainWorkers() {
    // Each task blocks until all n have arrived, so no thread can take two. The pool must
    // therefore have at least n threads, or this never returns.
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    std::latch all(n), done(n);
    for (unsigned i = 0; i < n; ++i)
        asio::post(workerPool(), [&] {
            all.arrive_and_wait();
            done.count_down();
        });
    done.wait();
}
}  // namespace

// The destructor calls this again after an explicit stop; the cleared thread list keeps threads
// from being joined twice.
void APIServer::stop() {
    if (api) api->Stop();
    impl_->work.reset();
    for (auto& t : impl_->threads) t.join();
    impl_->threads.clear();
    drainWorkers();
}

APIServer::~APIServer() {
    stop();
    // The listener's I/O objects go before their io_context.
    labeled_.reset();
    // api is declared before impl_, so by default it would be destroyed after the io_context.
    api.reset();
}

std::vector<std::string> APIServer::logLines() {
    std::lock_guard lk(impl_->mu);
    return impl_->lines;
}

}  // namespace tavro::testing

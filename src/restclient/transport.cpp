/*
 * Carries one HTTP exchange over plain TCP or TLS. roundTrip takes the kept connection if it leads
 * to the same place and still works, otherwise it dials a new one, then writes the request, feeds
 * the answer to the reader and keeps the connection again if it ended cleanly. The TLS context is
 * built on the first https request and shared by later ones.
 */
#include "restclient/transport.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/format.hpp"
#include "keys/pem.hpp"
#include "net/httpwire.hpp"
#include "net/tlsconn.hpp"

namespace tavro::restclient {

namespace asio = boost::asio;
using asio::ip::tcp;

// Replaces the context's store with the certificates of a PEM file. The context is changed only at
// the end, so a failure leaves it as it was.
Status loadTrustedCertificates(SSL_CTX* ctx, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(strprintf("open %s: %s", path, std::strerror(errno)));
    std::stringstream ss;
    ss << in.rdbuf();
    // An empty file is not a read error; it ends below as "no PEM certificate found".
    if (in.bad()) return fail(strprintf("read %s: %s", path, std::strerror(errno)));
    std::string data = ss.str();
    X509_STORE* store = X509_STORE_new();
    int count = 0;
    std::string_view rest = data;
    // Each call moves rest behind the block it returns. Blocks of other types, such as a private
    // key in the same file, are skipped.
    while (auto block = pem::decode(rest, &rest)) {
        if (block->type != "CERTIFICATE" && block->type != "TRUSTED CERTIFICATE") continue;
        // d2i_X509 advances the pointer it is given, hence a separate variable.
        const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size()));
        if (!x) {
            X509_STORE_free(store);
            return fail(strprintf("%s: %s", path, net::sslErrorText("bad certificate")));
        }
        X509_STORE_add_cert(store, x);
        // The store holds its own reference, so this one is released at once.
        X509_free(x);
        ++count;
    }
    // An empty store would make every handshake fail later with a less telling error.
    if (count == 0) {
        X509_STORE_free(store);
        return fail(strprintf("%s: no PEM certificate found", path));
    }
    // A certificate of the file is trusted as it is, without a chain up to a
    // self-signed authority: a server's own certificate is enough.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    // The context takes over the store and frees its previous one, so the store must not be freed
    // here.
    SSL_CTX_set_cert_store(ctx, store);
    return {};
}

// Reads nothing yet: a bad certificate file shows up at the first https request.
Transport::Transport(std::string caFile, size_t maxAnswerBytes) : caFile_(std::move(caFile)), maxAnswerBytes_(maxAnswerBytes) {}

Transport::~Transport() {
    // The kept connection goes before the context it was made from.
    idle_.reset();
    if (ctx_) SSL_CTX_free(ctx_);
}

// Stores the context only when it is complete. After a failure ctx_ stays null and the next https
// request tries again.
Result<SSL_CTX*> Transport::tlsContext() {
    if (ctx_) return ctx_;
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c) return fail("tls: " + net::sslErrorText("cannot create context"));
    // Makes the handshake itself fail when the server's certificate does not verify.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    if (caFile_.empty()) {
        if (SSL_CTX_set_default_verify_paths(c) != 1) {
            SSL_CTX_free(c);
            return fail("tls: system certificates: " + net::sslErrorText("cannot load"));
        }
    } else if (auto st = loadTrustedCertificates(c, caFile_); !st) {
        SSL_CTX_free(c);
        return fail(Error::wrap("trusted certificates: " + st.error().message(), st.error()));
    }
    ctx_ = c;
    return ctx_;
}

namespace {

// The Host header: the URL's host and port as typed.
std::string hostHeader(const net::ParsedURL& u) {
    // A colon inside the host means an IPv6 address, which needs brackets to set it apart from the
    // port: ::1 with port 8443 gives [::1]:8443.
    std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    if (!u.port.empty()) h += ":" + u.port;
    return h;
}

// Opens a connection, with TLS when ctx is not null.
asio::awaitable<Result<std::unique_ptr<net::TlsConn>>> dial(const net::ParsedURL& u, SSL_CTX* ctx) {
    auto ex = co_await asio::this_coro::executor;
    std::string port = u.port.empty() ? (u.scheme == "https" ? "443" : "80") : u.port;
    std::string addr = u.hostPort();
    boost::system::error_code ec;
    tcp::resolver resolver(ex);
    // redirect_error puts a failure into ec instead of throwing, so it can be returned as a
    // result.
    auto endpoints = co_await resolver.async_resolve(u.host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(strprintf("dial tcp: lookup %s: %s", u.host, ec.message()));
    tcp::socket sock(ex);
    // Tries the resolved addresses in turn until one accepts.
    co_await asio::async_connect(sock, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(strprintf("dial tcp %s: connect: %s", addr, ec.message()));
    auto conn = std::make_unique<net::TlsConn>(std::move(sock), ctx, true);
    if (ctx) {
        SSL* ssl = conn->ssl();
        // Must precede the handshake: it adds the host name to verification. Without it a trusted
        // certificate issued for another host would pass.
        if (!ssl || SSL_set1_host(ssl, u.host.c_str()) != 1) co_return fail("tls: " + net::sslErrorText("cannot set host name"));
        auto hs = co_await conn->handshake(u.host);
        if (!hs) {
            // Asked first because it names the certificate problem, where the handshake error may
            // be general.
            long v = SSL_get_verify_result(ssl);
            if (v != X509_V_OK) {
                co_return fail(strprintf("tls: failed to verify certificate of %s: %s", addr, X509_verify_cert_error_string(v)));
            }
            co_return fail(hs.error());
        }
    }
    co_return std::move(conn);
}

}  // namespace

// The views, the headers and the body are not copied on entry, so the caller keeps them alive
// until the coroutine ends.
asio::awaitable<Result<Answer>> Transport::roundTrip(std::string_view method, std::string_view url,
                                                     const std::vector<std::pair<std::string, std::string>>& headers,
                                                     const std::string* body) {
    auto parsed = net::parseURL(url);
    if (!parsed) co_return fail(parsed.error());
    const net::ParsedURL& u = *parsed;
    // Includes the scheme, so http and https never share a connection.
    std::string key = u.scheme + "://" + u.hostPort();

    std::unique_ptr<net::TlsConn> conn;
    if (idle_ && idleFor_ == key && !idle_->idleBroken()) conn = std::move(idle_);
    // Drops a connection that did not qualify. As idle_ is empty during the exchange, an early
    // return on error also closes the connection instead of keeping one with a half-read answer.
    idle_.reset();
    if (!conn) {
        SSL_CTX* ctx = nullptr;
        if (u.scheme == "https") {
            auto c = tlsContext();
            if (!c) co_return fail(c.error());
            ctx = *c;
        }
        auto d = co_await dial(u, ctx);
        if (!d) co_return fail(d.error());
        conn = std::move(*d);
    }

    std::string wire = net::writeRequest(method, u.target, hostHeader(u), headers, body);
    if (auto st = co_await conn->writeAll(wire); !st) co_return fail(st.error());

    // The answer to HEAD has no body even if its headers announce a length, so the reader must
    // know the method.
    net::HttpReader reader(true, method == "HEAD", maxAnswerBytes_);
    std::string buf;
    char chunk[16384];
    bool closed = false;
    while (!reader.done()) {
        auto n = co_await conn->readSome(chunk, sizeof chunk);
        if (!n) co_return fail(n.error());
        // Zero bytes mean the server closed; the reader decides whether the answer may end there.
        if (*n == 0) {
            closed = true;
            if (auto st = reader.eof(); !st) co_return fail(st.error());
            break;
        }
        buf.append(chunk, *n);
        if (auto st = reader.feed(buf); !st) co_return fail(st.error());
    }
    Answer a;
    a.code = reader.head().code;
    a.status = reader.head().statusText();
    a.body = std::move(reader.body());
    // Leftover bytes in buf would be lost to the next exchange, so such a connection is not kept.
    if (!closed && reader.keepAlive() && buf.empty()) {
        idle_ = std::move(conn);
        idleFor_ = key;
    }
    co_return a;
}

}  // namespace tavro::restclient

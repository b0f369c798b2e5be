// A blocking client connection for the tunnel tests, plain or TLS (without
// verification, with a client certificate or none), that reads exactly as
// much as asked or reports the end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "selfsigned.hpp"

namespace tavro::testing {

class BlockingConn {
public:
    // With `clientCert` (certificate and key PEM), TLS presents it.
    BlockingConn(uint16_t port, bool tls, const CertPair* clientCert = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!tls) return;
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        if (clientCert) usePEM(*clientCert);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) close();
    }
    ~BlockingConn() {
        close();
        if (ctx_) SSL_CTX_free(ctx_);
    }
    BlockingConn(const BlockingConn&) = delete;
    BlockingConn& operator=(const BlockingConn&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool write(std::string_view data) {
        while (!data.empty()) {
            long n = ssl_ ? SSL_write(ssl_, data.data(), int(data.size())) : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(size_t(n));
        }
        return true;
    }
    // Up to `n` bytes, fewer only at the end of the stream or an error.
    std::string read(size_t n) {
        std::string out;
        char buf[4096];
        while (out.size() < n) {
            size_t want = std::min(sizeof buf, n - out.size());
            long got = ssl_ ? SSL_read(ssl_, buf, int(want)) : ::recv(fd_, buf, want, 0);
            if (got <= 0) break;
            out.append(buf, size_t(got));
        }
        return out;
    }
    // Everything until the peer closes (or `limit` bytes).
    std::string readToEnd(size_t limit = 1 << 20) { return read(limit); }
    // Whether anything (data or the end of the stream) arrives within `ms`.
    bool quietFor(int ms) {
        if (ssl_ && SSL_pending(ssl_) > 0) return false;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 0;
    }
    // The peer closed the connection (within `ms`).
    bool closedByPeer(int ms = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        char c;
        long n = ssl_ ? SSL_read(ssl_, &c, 1) : ::recv(fd_, &c, 1, 0);
        return n <= 0;
    }
    void close() {
        if (ssl_) {
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    void usePEM(const CertPair& pair) {
        BIO* b = BIO_new_mem_buf(pair.certPEM.data(), int(pair.certPEM.size()));
        X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        b = BIO_new_mem_buf(pair.keyPEM.data(), int(pair.keyPEM.size()));
        EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        SSL_CTX_use_certificate(ctx_, x);
        SSL_CTX_use_PrivateKey(ctx_, k);
        X509_free(x);
        EVP_PKEY_free(k);
    }

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

}  // namespace tavro::testing

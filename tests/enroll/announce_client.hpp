// A blocking TLS (or plain TCP) client that sends one request and reads
// until the server closes, with a chosen client certificate chain and source
// address: the test's stand-in for a device announcing itself.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace tavro::testing {

struct AnnounceOptions {
    std::string certChainPEM;  // leaf first; empty: no client certificate
    std::string keyPEM;
    std::string sourceIP = "127.0.0.1";
    int maxTLSVersion = 0;  // e.g. TLS1_2_VERSION; 0: no limit
    bool plain = false;     // plain TCP, no TLS at all
};

struct AnnounceResult {
    std::string error;     // the first failure (connect, handshake, read)
    std::string response;  // everything read
    int status() const {
        if (!response.starts_with("HTTP/1.1 ")) return 0;
        return std::atoi(response.c_str() + 9);
    }
    std::string body() const {
        auto at = response.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : response.substr(at + 4);
    }
};

// OpenSSL's error, else the system's (a peer that closed the connection).
inline std::string opensslError() {
    int sys = errno;
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return sys ? std::strerror(sys) : "EOF";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

inline AnnounceResult announceTo(uint16_t port, const std::string& request, const AnnounceOptions& o = {}) {
    AnnounceResult r;
    signal(SIGPIPE, SIG_IGN);  // a write to a refused connection fails instead
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};  // a guard against a hang, not a measurement
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    inet_pton(AF_INET, o.sourceIP.c_str(), &src.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    dst.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        r.error = std::string("connect: ") + std::strerror(errno);
        ::close(fd);
        return r;
    }
    char buf[4096];
    if (o.plain) {
        (void)!::write(fd, request.data(), request.size());
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) r.response.append(buf, static_cast<size_t>(n));
        ::close(fd);
        return r;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (o.maxTLSVersion) SSL_CTX_set_max_proto_version(ctx, o.maxTLSVersion);
    if (!o.certChainPEM.empty()) {
        BIO* b = BIO_new_mem_buf(o.certChainPEM.data(), static_cast<int>(o.certChainPEM.size()));
        X509* leaf = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        SSL_CTX_use_certificate(ctx, leaf);
        X509_free(leaf);
        while (X509* more = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) SSL_CTX_add0_chain_cert(ctx, more);
        ERR_clear_error();  // the end of the PEM data
        BIO_free(b);
        BIO* kb = BIO_new_mem_buf(o.keyPEM.data(), static_cast<int>(o.keyPEM.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        SSL_CTX_use_PrivateKey(ctx, key);
        EVP_PKEY_free(key);
        BIO_free(kb);
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    errno = 0;
    if (SSL_connect(ssl) != 1) {
        r.error = "handshake: " + opensslError();
    } else if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) {
        r.error = "write: " + opensslError();
    } else {
        for (;;) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n > 0) {
                r.response.append(buf, static_cast<size_t>(n));
                continue;
            }
            int err = SSL_get_error(ssl, n);
            if (err != SSL_ERROR_ZERO_RETURN && !(err == SSL_ERROR_SYSCALL && errno == 0)) r.error = "read: " + opensslError();
            break;
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return r;
}

}  // namespace tavro::testing

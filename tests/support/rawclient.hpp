// A blocking client connection, plain or TLS, that writes exactly the bytes
// a test needs and reads what comes back, with a bound on every wait. For
// tests of request framing, limits and time-outs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::testing {

struct RawClientOptions {
    bool tls = false;
    // The local address to connect from (any address of 127.0.0.0/8 works on
    // Linux); empty for the system's choice.
    std::string sourceAddress;
    int recvTimeoutSeconds = 10;
};

class RawClient {
public:
    RawClient(uint16_t port, RawClientOptions o) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (!o.sourceAddress.empty()) {
            sockaddr_in src{};
            src.sin_family = AF_INET;
            if (inet_pton(AF_INET, o.sourceAddress.c_str(), &src.sin_addr) != 1 ||
                ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)
                return;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{o.recvTimeoutSeconds, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (o.tls) {
            ctx_ = SSL_CTX_new(TLS_client_method());
            ssl_ = SSL_new(ctx_);
            SSL_set_fd(ssl_, fd_);
            if (SSL_connect(ssl_) != 1) return;
        }
        ok_ = true;
    }
    RawClient(uint16_t port, bool tls) : RawClient(port, RawClientOptions{.tls = tls}) {}
    ~RawClient() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool ok() const { return ok_; }

    bool send(std::string_view s) {
        while (!s.empty()) {
            long n = ssl_ ? SSL_write(ssl_, s.data(), static_cast<int>(std::min<size_t>(s.size(), 1 << 20)))
                          : ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            s.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Some bytes; empty at the end of the stream, on an error or after the
    // receive time-out.
    std::string recvSome() {
        char buf[65536];
        long n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            ended_ = true;
            return {};
        }
        return std::string(buf, static_cast<size_t>(n));
    }

    // Everything up to the end of the stream.
    std::string readToEnd() {
        std::string all = std::move(pending_);
        pending_.clear();
        for (;;) {
            std::string s = recvSome();
            if (s.empty()) return all;
            all += s;
        }
    }

    // One response: head and Content-Length body; empty when the stream ends first.
    std::string readResponse() {
        size_t end = std::string::npos;
        size_t len = 0;
        for (;;) {
            if (end == std::string::npos) {
                end = pending_.find("\r\n\r\n");
                if (end != std::string::npos) {
                    size_t cl = pending_.find("Content-Length: ");
                    if (cl != std::string::npos && cl < end && !pending_.starts_with("HTTP/1.1 100 "))
                        len = std::stoul(pending_.substr(cl + 16));
                }
            }
            if (end != std::string::npos && pending_.size() >= end + 4 + len) {
                std::string r = pending_.substr(0, end + 4 + len);
                pending_.erase(0, end + 4 + len);
                return r;
            }
            std::string s = recvSome();
            if (s.empty()) return {};
            pending_ += s;
        }
    }

    // True when the server has ended the stream (without this client closing).
    bool serverClosed() {
        if (!pending_.empty()) return false;
        std::string s = recvSome();
        return s.empty() && ended_;
    }

    int fd() const { return fd_; }

private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool ok_ = false;
    bool ended_ = false;
    std::string pending_;
};

// The body of a response (after the blank line).
inline std::string bodyOf(const std::string& response) {
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// The status code of a response, or 0.
inline int statusOf(const std::string& response) {
    if (!response.starts_with("HTTP/1.") || response.size() < 12) return 0;
    return std::atoi(response.c_str() + 9);
}

}  // namespace tavro::testing

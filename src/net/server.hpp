// The HTTP/1.1 server: listens, reads requests, calls the handler and writes
// its answers, over TLS or plain TCP.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "net/http.hpp"

namespace tavro::net {

struct TLSSettings {
    std::string certPEM;  // certificate chain, leaf first
    std::string keyPEM;
    std::string minVersion = "1.2";
    // Every client must send a certificate, which is checked against no
    // authority: the handshake only proves that the client holds its key.
    // Sessions are not resumed, so each connection sees its client's
    // certificates as sent.
    bool requireClientCertificate = false;
    // Clients are asked for a certificate but may send none (a browser
    // without one is not troubled); one that is sent is taken whatever its
    // issuer, and the handshake proves the client holds its key. What the
    // certificate stands for is the handler's decision.
    bool requestClientCertificate = false;
};

// "1.0" gives TLS 1.0, "1.1" TLS 1.1, every other text TLS 1.2 (OpenSSL's
// protocol version numbers).
int tlsMinVersion(std::string_view text);

struct ServerOptions {
    std::string listenAddress;  // "host:port"; an empty host listens on every address
    std::optional<TLSSettings> tls;
    std::chrono::milliseconds readTimeout{std::chrono::seconds(60)};
    std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
    // After stop(), requests in flight get this long to finish; then their
    // connections are closed and serve() returns.
    std::chrono::milliseconds drainTimeout{std::chrono::seconds(5)};
    std::size_t maxHeaderBytes = 1 << 20;
    // Larger request bodies are answered 413 and never reach the handler.
    std::size_t maxBodyBytes = 32u << 20;
    // The bound of one request's body when it is lower than maxBodyBytes,
    // decided from the request's head (method, target, headers; no body)
    // before any of the body is read. Empty: maxBodyBytes for every request.
    std::function<std::size_t(const Request& head)> bodyLimit;
    // The bodies of all requests being read or handled at one time stay
    // within this many bytes (each counts with its announced length, a
    // chunked one with its bound); a request whose body does not fit is
    // answered 503 before its body is read.
    std::size_t bodyBudget = 256u << 20;
    // Called for failures worth a log line (TLS handshake errors, handler panics).
    std::function<void(std::string_view)> logger;
};

class Server {
public:
    // Binds and listens at once, so that a bad address or a busy port is
    // reported to the caller.
    static Result<std::unique_ptr<Server>> listen(boost::asio::any_io_executor ex, ServerOptions opts, Handler handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The bound address ("[::]:2525", "127.0.0.1:40211").
    std::string address() const;
    uint16_t port() const;

    // Accepts connections until Stop, then waits for the requests in flight
    // to finish (at most the drain time-out). A clean stop gives no error;
    // Serve runs at most once.
    boost::asio::awaitable<Status> serve();
    // Stops accepting, closes idle connections, lets active requests finish.
    // Safe from any thread, also before serve().
    void stop();

    struct Impl;

private:
    Server() = default;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tavro::net

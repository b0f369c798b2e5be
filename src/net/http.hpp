// The HTTP/1.1 server front as the rest of the program sees it: plain request
// and response values and coroutine handlers. The Beast and OpenSSL machinery
// stays inside server.cpp.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace tavro::net {

// Header fields in arrival order; names compare without regard to case.
class Headers {
public:
    // The first value of the field, or nullptr.
    const std::string* find(std::string_view name) const;
    // The first value, or empty text.
    std::string get(std::string_view name) const;
    std::vector<std::string> values(std::string_view name) const;
    bool has(std::string_view name) const { return find(name) != nullptr; }
    // Replaces every field of that name.
    void set(std::string_view name, std::string value);
    void add(std::string_view name, std::string value);
    void del(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& all() const { return h_; }

private:
    std::vector<std::pair<std::string, std::string>> h_;
};


// Percent-decoding of a URL path ('+' stays); nullopt for a bad escape.
std::optional<std::string> unescapePath(std::string_view s);
// Percent-decoding of a query component ('+' is a blank).
std::optional<std::string> unescapeQuery(std::string_view s);
// Lexical clean-up of a slash path: one leading "/", "." and ".." resolved
// without ever climbing above the root, duplicate slashes dropped; a
// trailing slash is kept.
std::string cleanPath(std::string_view p);

struct Request {
    std::string method;
    std::string target;    // as sent
    std::string rawPath;   // target up to "?"
    std::string path;      // percent-decoded rawPath
    std::string rawQuery;  // after "?", not decoded
    Headers headers;
    std::string body;
    std::string remoteAddr;  // "ip:port" of the peer ("[ip]:port" for IPv6)
    bool tls = false;

    // Set by the router.
    std::map<std::string, std::string> vars;
    std::string routeName;
    // Values that middleware hands on to handlers, by small integer keys.
    std::map<int, std::any> context;
    // True once the client has closed its end of the connection, so that a
    // handler can give up long work nobody waits for. Callable from any
    // thread while the handler runs; empty outside the server.
    std::function<bool()> clientGone;

    // The first value of a query parameter, decoded; nullopt when absent.
    std::optional<std::string> query(std::string_view key) const;
    // The value of a cookie, or nullopt.
    std::optional<std::string> cookie(std::string_view name) const;
    std::string var(const std::string& name) const {
        auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
    }
};

// A connection taken out of the server's hands (the tunnel hold): the
// server no longer reads, writes or times it out. Over HTTPS the bytes pass
// through the server's TLS session with the peer.
class TakenConnection {
public:
    virtual ~TakenConnection() = default;
    // At least one byte, or an error (end of stream included).
    virtual boost::asio::awaitable<Result<std::size_t>> readSome(char* data, std::size_t size) = 0;
    virtual boost::asio::awaitable<Status> writeAll(const char* data, std::size_t size) = 0;
    virtual void close() = 0;
    virtual std::string remoteAddr() const = 0;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // Close the connection after this response.
    bool close = false;
    // When set by a handler, no response is written: the connection is
    // handed to this function instead (which writes what it wants).
    std::function<boost::asio::awaitable<void>(std::shared_ptr<TakenConnection>)> takeOver;
};

// A plain-text error answer: "text/plain; charset=utf-8", "nosniff", the text
// and a newline.
void writeError(Response& res, int status, std::string_view text);
// "Tue, 15 Dec 2026 11:19:03 GMT"
std::string httpDate(int64_t unixSeconds);
// Parses the three HTTP date forms; nullopt when none fits.
std::optional<int64_t> parseHTTPDate(std::string_view s);

using Handler = std::function<boost::asio::awaitable<void>(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

struct TLSSettings {
    std::string certPEM;  // certificate chain, leaf first
    std::string keyPEM;
    std::string minVersion = "1.2";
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

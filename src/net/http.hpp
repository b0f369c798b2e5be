// HTTP/1.1 messages as the rest of the program sees them: plain request and
// response values, coroutine handlers and middleware, and the helpers for
// paths, queries and dates. The server that calls the handlers is in
// server.hpp; the Beast and OpenSSL machinery stays inside server.cpp.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    // DER of the certificates the TLS client sent, leaf first; empty when it
    // sent none (or was not asked for any).
    std::vector<std::string> peerCertificates;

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
    // The form's fields: those of a form-encoded body of a POST, PUT or
    // PATCH first, then the query's. A bad escape or a ";" separator is an
    // error ("invalid URL escape \"%zz\"").
    Result<std::vector<std::pair<std::string, std::string>>> form() const;
    // The value of a cookie, or nullopt.
    std::optional<std::string> cookie(std::string_view name) const;
    std::string var(const std::string& name) const {
        auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
    }
};

class TakenConnection;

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

// Sets the request's target as sent and what is read from it: the raw path
// (of an absolute-form target too), the raw query and the decoded path.
// False when the path has a bad escape or does not start with "/" (the
// server answers 400 then).
bool setRequestTarget(Request& req, std::string target);

// A plain-text error answer: "text/plain; charset=utf-8", "nosniff", the text
// and a newline.
void writeError(Response& res, int status, std::string_view text);
// "Tue, 15 Dec 2026 11:19:03 GMT"
std::string httpDate(int64_t unixSeconds);
// Parses the three HTTP date forms; nullopt when none fits.
std::optional<int64_t> parseHTTPDate(std::string_view s);

using Handler = std::function<boost::asio::awaitable<void>(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

}  // namespace tavro::net

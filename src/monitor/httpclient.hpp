// The client stack towards devices and discovery servers: `deviceRequest`
// (devicerequest.hpp) on top of a chain of `HttpClient`s (the
// concurrency-limited client, the read-whole-body client with the device
// identity check) whose connections are dialled over TCP or, for
// reverse-HTTP devices, taken from the tunnel registry, as the `Transport`
// passed in says.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/signal.hpp"
#include "monitor/semaphore.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace tavro::monitor {

class TunnelManager;
class SessionStore;

// What device connections are made over: TLS with `tls` (certificates are not
// verified) on a new TCP connection or, for reverse-HTTP devices, on the
// connection held for the device in `tunnels` (none: such devices cannot be
// reached). Clients made with the same `sessions` resume each other's TLS
// sessions (none: each client keeps its own).
struct Transport {
    SSL_CTX* tls = nullptr;
    std::shared_ptr<TunnelManager> tunnels;
    std::shared_ptr<SessionStore> sessions;
};

// A store of TLS sessions for the clients of one Transport.
std::shared_ptr<SessionStore> newSessionStore();

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Attributes set by deviceRequest: the expected device ID (identity check
    // and which tunnel) and the reverse-HTTP flag (dial through the tunnel).
    std::optional<std::string> expectedDeviceID;
    bool reverseHTTP = false;
    // Once fired, the request ends at once with "context canceled" (its
    // connection is closed); a request made after it fired is not sent.
    std::optional<Event> cancel;
};

// The whole body of the answer, or an error: an httpError for a status of 300
// or above.
using HttpResult = Result<std::string>;

class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual boost::asio::awaitable<HttpResult> Do(HttpRequest req) = 0;
};

// "no available reverse HTTP connection"
extern const Error errNoReverseConnection;
// "no discovery results"
extern const Error errAddressNotFound;

// An error for a status of 300 or above; its text is the status text
// ("404 Not Found").
Error httpError(int code, std::string status);
// The status code of an httpError found anywhere in the chain, or 0.
int httpErrorCode(const Error& e);

// Holds a permit of the semaphore for the duration of each request.
class LimitedHTTPClient : public HttpClient {
public:
    LimitedHTTPClient(std::shared_ptr<Semaphore> lim, std::shared_ptr<HttpClient> inner)
        : lim_(std::move(lim)), inner_(std::move(inner)) {}
    boost::asio::awaitable<HttpResult> Do(HttpRequest req) override;
    Semaphore& lim() { return *lim_; }

private:
    std::shared_ptr<Semaphore> lim_;
    std::shared_ptr<HttpClient> inner_;
};

// HTTPS client that reads whole bodies, checks "X-Syncthing-Id" against the
// expected device ID, turns statuses of 300 and above into httpError and
// records the worker metrics. `limit` bounds each request from dialling to
// the last body byte. Certificates are not verified; idle connections are
// kept for reuse (per address, and per device for reverse-HTTP devices) and
// closed once idle for `idleTimeout`; the TLS session of each address is
// kept, so that the next connection resumes it.
//
// Why the idle time-out: the reads of one status poll follow each other at
// once and an event long-poll is renewed at once, so they reuse their
// connection; but a device polled every minute or five would otherwise hold
// a connection (a descriptor and its TLS state) all the time in between,
// and a fleet of thousands of devices runs out of descriptors and memory.
inline constexpr std::chrono::milliseconds kDefaultIdleTimeout{5000};
std::shared_ptr<HttpClient> newReadallHTTPClient(Transport transport, std::chrono::milliseconds limit,
                                                 std::chrono::milliseconds idleTimeout = kDefaultIdleTimeout);

// Number of idle pooled connections of a client made by newReadallHTTPClient.
size_t idleConnections(HttpClient& readallClient);

// The shared client of status and configuration pollers and discovery:
// semaphore (capacity 25 until the caller sets the concurrency option) in
// front of a readall client with a 10 s limit.
std::shared_ptr<LimitedHTTPClient> newDeviceClient(Transport transport);
// An event client: readall client with a 70 s limit and no semaphore.
std::shared_ptr<HttpClient> newEventClient(Transport transport);

}  // namespace tavro::monitor

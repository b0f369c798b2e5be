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
    // False: the connection is closed after the answer instead of kept idle
    // for the next request (the last read of a poll whose next one comes
    // long after the idle time-out). Connections through a tunnel are kept
    // all the same.
    bool keepAlive = true;
    // The largest answer body taken; a longer one fails the request with
    // "answer larger than 1 MiB" and its connection is closed.
    size_t maxAnswerBytes = kDefaultMaxAnswerBytes;
    static constexpr size_t kDefaultMaxAnswerBytes = size_t(1) << 20;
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
    // The client behind the semaphore, for requests made under a permit
    // the caller holds (see PermitHold).
    HttpClient& inner() { return *inner_; }

private:
    std::shared_ptr<Semaphore> lim_;
    std::shared_ptr<HttpClient> inner_;
};

// A permit of a LimitedHTTPClient held for a run of requests made one after
// another (the reads of one status poll): they wait for their turn once and
// then follow each other on one kept connection, instead of each queueing
// behind every other poller's requests, which under load took longer than
// the idle time-out, so that each read dialled and shook hands anew. Still
// at most one request of the run is outstanding, so the limit holds.
//
// `client()` is where the run's requests go: the inner client while the
// permit is held; when `cancel` fired before a permit was free, none is held
// and the requests go there all the same, ending at once as cancelled (as
// LimitedHTTPClient::Do does). A client that is not limited is used as it is.
class PermitHold {
public:
    explicit PermitHold(HttpClient& client) : client_(&client), limited_(dynamic_cast<LimitedHTTPClient*>(&client)) {}
    ~PermitHold() { release(); }
    PermitHold(const PermitHold&) = delete;
    PermitHold& operator=(const PermitHold&) = delete;
    // Waits for the permit (nothing to wait for with an unlimited client).
    boost::asio::awaitable<void> take(Event cancel);
    HttpClient& client() { return limited_ ? limited_->inner() : *client_; }
    void release();

private:
    HttpClient* client_;
    LimitedHTTPClient* limited_;
    bool held_ = false;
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
//
// `longPolls`: the client's connections are held open for long (event long
// polls), and the kept session of a device is the one of its resumed
// connection, not a copy beside it (see ConnPool).
inline constexpr std::chrono::milliseconds kDefaultIdleTimeout{5000};
std::shared_ptr<HttpClient> newReadallHTTPClient(Transport transport, std::chrono::milliseconds limit,
                                                 std::chrono::milliseconds idleTimeout = kDefaultIdleTimeout,
                                                 bool longPolls = false);

// Number of idle pooled connections of a client made by newReadallHTTPClient.
size_t idleConnections(HttpClient& readallClient);

// The shared client of status and configuration pollers and discovery:
// semaphore (capacity 25 until the caller sets the concurrency option) in
// front of a readall client with a 10 s limit.
std::shared_ptr<LimitedHTTPClient> newDeviceClient(Transport transport);
// An event client: readall client with a 70 s limit and no semaphore.
std::shared_ptr<HttpClient> newEventClient(Transport transport);

}  // namespace tavro::monitor

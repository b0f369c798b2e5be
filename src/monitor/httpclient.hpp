// The client stack towards devices and discovery servers: `deviceRequest` on
// top of a chain of `HttpClient`s (the concurrency-limited client, the
// read-whole-body client with the device identity check) whose connections
// come from the counting dialler or, for reverse-HTTP devices, from the
// tunnel registry.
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
#include "store/records.hpp"

namespace tavro::monitor {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Attributes set by deviceRequest: the expected device ID (identity check
    // and which tunnel) and the reverse-HTTP flag (dial through the tunnel).
    std::optional<std::string> expectedDeviceID;
    bool reverseHTTP = false;
};

// The whole body and an error; an error may come with a body (httpError).
struct HttpResult {
    std::string body;
    Error err;
};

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

// Counting semaphore for coroutines. A capacity of 0 means no limit (takes
// are clamped to the capacity).
class Semaphore {
public:
    explicit Semaphore(int64_t n) : max_(n), available_(n) {}
    boost::asio::awaitable<void> take(int64_t n);
    // Takes without waiting; false when it would have to wait.
    bool tryTake(int64_t n);
    void give(int64_t n);
    void setCapacity(int64_t c);
    int64_t capacity() const;
    int64_t available() const;

private:
    void wakeAll(std::unique_lock<std::mutex>& l);
    mutable std::mutex mut_;
    int64_t max_;
    int64_t available_;
    std::list<std::function<void()>> waiters_;
};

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
std::shared_ptr<HttpClient> newReadallHTTPClient(std::chrono::milliseconds limit,
                                                 std::chrono::milliseconds idleTimeout = kDefaultIdleTimeout);

// Number of idle pooled connections of a client made by newReadallHTTPClient.
size_t idleConnections(HttpClient& readallClient);

// The shared client of status and configuration pollers and discovery:
// semaphore (capacity 25 until start-up sets the concurrency option) in front
// of a readall client with a 10 s limit.
std::shared_ptr<LimitedHTTPClient> countingHTTPClient();
// A new event client: readall client with a 70 s limit and no semaphore.
std::shared_ptr<HttpClient> newEventClient();

// One request to a device's REST API. `decode` (when given) receives the body
// of a successful answer; its error becomes "unmarshalling response: %w".
boost::asio::awaitable<Status> deviceRequest(HttpClient& client, const Device& device, std::string method,
                                             std::string path, std::optional<std::string> body,
                                             std::function<Status(std::string_view)> decode = {});

// "host:port" of the device's REST API (host in brackets when it contains a
// colon); empty without address or with port 0.
std::string deviceAddress(const Device& d);

}  // namespace tavro::monitor

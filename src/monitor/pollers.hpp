// The per-device status and event pollers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/service.hpp"
#include "common/signal.hpp"
#include "monitor/discovery.hpp"
#include "monitor/hooks.hpp"
#include "monitor/httpclient.hpp"

namespace tavro::monitor {

// "starting up": the status poller's initial last error.
extern const Error errStarting;

class StatusPoller : public Service, public std::enable_shared_from_this<StatusPoller> {
public:
    StatusPoller(std::string deviceID, std::chrono::steady_clock::duration checkInterval, std::shared_ptr<Resolver> resolver,
                 std::shared_ptr<HttpClient> client, std::shared_ptr<StatusHook> hooks)
        : deviceID_(std::move(deviceID)), checkInterval_(checkInterval), resolver_(std::move(resolver)),
          httpClient_(std::move(client)), hooks_(std::move(hooks)) {}
    boost::asio::awaitable<void> Serve() override;
    void Stop() override { stop_.fire(); }
    std::string String() const override;
    // One poll's four reads.
    boost::asio::awaitable<Status> getStatus(const Device& device);

private:
    boost::asio::awaitable<void> serve(std::shared_ptr<StatusPoller> self);
    // One poll (resolve and getStatus) and its outcome.
    boost::asio::awaitable<void> poll();
    void handleError(const Error& e, const char* origin);
    std::string deviceID_;
    std::chrono::steady_clock::duration checkInterval_;
    std::shared_ptr<Resolver> resolver_;
    std::shared_ptr<HttpClient> httpClient_;
    std::shared_ptr<StatusHook> hooks_;
    tavro::Event stop_;
    Error lastErr_;
    // The digest of the last configuration answer and the hash of the text
    // the sinks were given for it (empty: none given).
    std::array<unsigned char, 32> lastRawConfig_{};
    std::string lastConfigHash_;
};

// Events whose time is strictly later than `after`, in order.
std::vector<DeviceEvent> filterEvents(const std::vector<DeviceEvent>& events, const Time& after);
// Sorted ascending by bytes, repeats dropped.
std::vector<std::string> uniqueSortedStrings(std::vector<std::string> v);

class EventPoller : public Service, public std::enable_shared_from_this<EventPoller> {
public:
    EventPoller(std::string deviceID, std::shared_ptr<Resolver> resolver, std::shared_ptr<HttpClient> client,
                std::chrono::steady_clock::duration interval, std::shared_ptr<EventsHook> hooks);
    boost::asio::awaitable<void> Serve() override;
    void Stop() override { stop_.fire(); }
    std::string String() const override;
    boost::asio::awaitable<Result<std::vector<DeviceEvent>>> getEvents(const Device& device, int64_t since);
    const std::vector<std::string>& eventTypes() const { return *eventTypes_; }

    // The pause after a failed resolve or request.
    std::chrono::steady_clock::duration backoff = std::chrono::seconds(60);

private:
    boost::asio::awaitable<void> serve(std::shared_ptr<EventPoller> self);
    // The request of getEvents, the answer decoded into `out` (not a
    // coroutine: `out` must live until it has been awaited).
    boost::asio::awaitable<Status> requestEvents(const Device& device, int64_t since, std::vector<DeviceEvent>& out);
    // The device resolved and its request made, not yet sent (none when it
    // cannot be resolved): the lookup's frame and the device's record are
    // gone before the request waits for the device's answer.
    boost::asio::awaitable<std::optional<boost::asio::awaitable<Status>>> resolvedRequest(int64_t since,
                                                                                         std::vector<DeviceEvent>& out);
    std::string deviceID_;
    std::chrono::steady_clock::duration checkInterval_;
    std::shared_ptr<Resolver> resolver_;
    std::shared_ptr<HttpClient> httpClient_;
    std::shared_ptr<EventsHook> hooks_;
    // The same for every poller of a fleet: one copy shared by all.
    std::shared_ptr<const std::vector<std::string>> eventTypes_;
    tavro::Event stop_;
};

inline std::shared_ptr<EventPoller> newEventPoller(std::string deviceID, std::shared_ptr<Resolver> resolver,
                                                   std::shared_ptr<HttpClient> client,
                                                   std::chrono::steady_clock::duration interval,
                                                   std::shared_ptr<EventsHook> hooks) {
    return std::make_shared<EventPoller>(std::move(deviceID), std::move(resolver), std::move(client), interval, std::move(hooks));
}

}  // namespace tavro::monitor

#include "monitor/pollers.hpp"

#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <random>

#include "common/format.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/strand.hpp"
#include "common/strings.hpp"
#include "monitor/devicerequest.hpp"
#include "monitor/names.hpp"

namespace tavro::monitor {

namespace asio = boost::asio;

const Error errStarting = Error::sentinel("starting up");

namespace {

std::array<unsigned char, SHA256_DIGEST_LENGTH> rawDigest(std::string_view b) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> d;
    SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), d.data());
    return d;
}

}  // namespace

// ---- status poller ----

std::string StatusPoller::String() const { return nameOf("statusPoller", this); }

// Not a coroutine itself: serve() is the poller's one frame, and holds its
// own reference (the object outlives it).
asio::awaitable<void> StatusPoller::Serve() { return serve(shared_from_this()); }

void StatusPoller::handleError(const Error& e, const char* origin) {
    if (!lastErr_ || lastErr_.message() != e.message()) {
        logf("%s New error for %v (in %s): %v", String(), deviceID_, origin, e);
    }
    hooks_->error(deviceID_, e);
    lastErr_ = e;
}

asio::awaitable<void> StatusPoller::serve(std::shared_ptr<StatusPoller> self) {
    // On the caller's strand (the controller's), else on one of its own:
    // its handlers, timers and sockets never run at once.
    if (!co_await runsOnStrand()) {
        co_await onNewStrand(serve(std::move(self)));
        co_return;
    }
    lastErr_ = errStarting;
    auto interval = checkInterval_.count() > 0 ? checkInterval_ : std::chrono::steady_clock::duration(std::chrono::seconds(1));
    auto startDelay = std::chrono::steady_clock::duration(randomBetween(0, interval.count() - 1));
    bool startPending = true;
    for (;;) {
        auto wait = interval;
        if (startPending) {
            wait = std::min(wait, startDelay);
            startPending = false;
        }
        bool stopped = co_await stop_.waitFor(wait);
        if (stopped) co_return;
        co_await poll();
        // Stopped during the poll: its requests ended unfinished.
        if (stop_.isSet()) co_return;
    }
}

// A frame of its own, made for the poll only: the device's record and
// the poll's results are not kept between polls (a minute or five, for
// every device).
asio::awaitable<void> StatusPoller::poll() {
    auto dev = co_await resolver_->Resolve(deviceID_);
    if (!dev) {
        handleError(dev.error(), "resolve");
        co_return;
    }
    auto st = co_await getStatus(*dev);
    if (stop_.isSet()) co_return;
    if (!st) {
        handleError(st.error(), "getStatus");
        co_return;
    }
    if (lastErr_) {
        logf("%s Error cleared for %v (prevously %v)", String(), deviceID_, lastErr_);
        hooks_->error(deviceID_, Error());
        lastErr_ = Error();
    }
}

asio::awaitable<Status> StatusPoller::getStatus(const Device& device) {
    // The four reads under one permit of the shared client, one after the
    // other on one connection.
    PermitHold permit(*httpClient_);
    co_await permit.take(stop_);
    HttpClient& client = permit.client();
    DeviceStatus status;
    auto st = co_await deviceRequest(client, device, "GET", "/rest/system/status", std::nullopt,
                                     decodeInto(status), stop_);
    if (!st) co_return st;
    hooks_->status(deviceID_, status);

    DeviceConnections conns;
    auto connsSt = co_await deviceRequest(client, device, "GET", "/rest/system/connections", std::nullopt,
                                          decodeInto(conns), stop_);
    if (connsSt) {
        hooks_->connections(deviceID_, conns);
    }

    DeviceVersion version;
    auto versionSt = co_await deviceRequest(client, device, "GET", "/rest/system/version", std::nullopt,
                                            decodeInto(version), stop_);
    if (versionSt) {
        version.Device = deviceID_;
        hooks_->version(deviceID_, version);
    }

    // The device answers the same configuration poll after poll: when the
    // answer is the one decoded last time and the sinks still hold what it
    // gave, it is not decoded, written out and hashed again.
    // The last read of the poll: its connection is closed after it unless
    // the next poll comes before an idle connection would be closed anyway
    // (a thousand devices polled every minute would otherwise keep some 80
    // connections idle for nothing, each some 14 KB of TLS state).
    const bool keepAlive = checkInterval_ < kDefaultIdleTimeout;
    Value config;
    bool same = false;
    auto configSt = co_await deviceRequest(client, device, "GET", "/rest/system/config", std::nullopt,
                               [&](std::string_view b) -> Status {
                                   auto digest = rawDigest(b);
                                   if (!lastConfigHash_.empty() && digest == lastRawConfig_ &&
                                       hooks_->holdsConfig(deviceID_, lastConfigHash_)) {
                                       same = true;
                                       return {};
                                   }
                                   lastConfigHash_.clear();
                                   lastRawConfig_ = digest;
                                   auto parsed = parseJSON(b);
                                   if (!parsed) return fail(parsed.error());
                                   config = std::move(*parsed);
                                   if (!config.isObject() && !config.isNull())
                                       return fail(errorf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                                                          jsonKind(config)));
                                   return {};
                               }, stop_, keepAlive);
    permit.release();
    if (configSt && !same) {
        auto text = toConfigJSON(config.isNull() ? Value() : config);
        if (text) {
            hooks_->config(deviceID_, *text);
            lastConfigHash_ = configurationHash(*text);
        }
    }
    co_return Status{};
}

// ---- event poller ----

std::vector<DeviceEvent> filterEvents(const std::vector<DeviceEvent>& events, const Time& after) {
    std::vector<DeviceEvent> out;
    for (const auto& e : events) {
        if (e.Time > after) out.push_back(e);
    }
    return out;
}

std::vector<std::string> uniqueSortedStrings(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

namespace {
// The event types wanted, shared with the pollers made before that want
// the same (all of them, as a rule).
std::shared_ptr<const std::vector<std::string>> sharedEventTypes(std::vector<std::string> types) {
    static std::mutex mu;
    static std::shared_ptr<const std::vector<std::string>> last;
    std::lock_guard lock(mu);
    if (!last || *last != types) last = std::make_shared<const std::vector<std::string>>(std::move(types));
    return last;
}
}  // namespace

EventPoller::EventPoller(std::string deviceID, std::shared_ptr<Resolver> resolver, std::shared_ptr<HttpClient> client,
                         std::chrono::steady_clock::duration interval, std::shared_ptr<EventsHook> hooks)
    : deviceID_(std::move(deviceID)), checkInterval_(interval), resolver_(std::move(resolver)),
      httpClient_(std::move(client)), hooks_(std::move(hooks)) {
    eventTypes_ = sharedEventTypes(uniqueSortedStrings(hooks_->wantEvents()));
}

std::string EventPoller::String() const { return nameOf("eventPoller", this); }

// Not a coroutine itself: serve() is the poller's one frame, and holds its
// own reference (the object outlives it).
asio::awaitable<void> EventPoller::Serve() { return serve(shared_from_this()); }

asio::awaitable<Status> EventPoller::requestEvents(const Device& device, int64_t since, std::vector<DeviceEvent>& out) {
    std::string types;
    const auto& wanted = *eventTypes_;
    for (size_t i = 0; i < wanted.size(); ++i) types += (i ? "," : "") + wanted[i];
    std::string query = "events=" + queryEscape(types) + "&since=" + std::to_string(since);
    // Stopping the poller ends the long poll it holds instead of waiting up
    // to a minute for the device's answer: a poller stops when its device
    // is gone or its controller starts again, and a new poller reads the
    // events the device still buffers from the start.
    return deviceRequest(*httpClient_, device, "GET", strprintf("/rest/events?%s", query), std::nullopt,
                         [&out](std::string_view b) { return decodeEvents(b, out); }, stop_);
}

asio::awaitable<std::optional<asio::awaitable<Status>>> EventPoller::resolvedRequest(int64_t since,
                                                                                    std::vector<DeviceEvent>& out) {
    auto dev = co_await resolver_->Resolve(deviceID_);
    if (!dev) co_return std::nullopt;
    co_return requestEvents(*dev, since, out);
}

asio::awaitable<Result<std::vector<DeviceEvent>>> EventPoller::getEvents(const Device& device, int64_t since) {
    std::vector<DeviceEvent> evs;
    auto st = co_await requestEvents(device, since, evs);
    if (!st) co_return fail(st.error());
    co_return evs;
}

asio::awaitable<void> EventPoller::serve(std::shared_ptr<EventPoller> self) {
    // On the caller's strand (the controller's), else on one of its own:
    // its handlers, timers and sockets never run at once.
    if (!co_await runsOnStrand()) {
        co_await onNewStrand(serve(std::move(self)));
        co_return;
    }
    int64_t since = 0;
    Time lastTime;
    for (;;) {
        if (stop_.isSet()) co_return;
        // The device resolved and the request made in a frame of their
        // own, gone before the request waits; the request awaited here,
        // not through getEvents: a frame less for the long poll each
        // device holds open.
        std::vector<DeviceEvent> received;
        auto request = co_await resolvedRequest(since, received);
        if (!request) {
            bool stopped = co_await stop_.waitFor(backoff);
            if (stopped) co_return;
            continue;
        }
        auto st = co_await std::move(*request);
        if (!st) {
            bool stopped = co_await stop_.waitFor(backoff);
            if (stopped) co_return;
            since = 0;
            continue;
        }
        if (received.empty()) continue;
        auto fresh = filterEvents(received, lastTime);
        if (!fresh.empty()) hooks_->events(deviceID_, fresh);
        since = received.back().ID;
        if (received.back().Time > lastTime) lastTime = received.back().Time;
    }
}

}  // namespace tavro::monitor

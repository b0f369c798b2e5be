// The device controller: one set of per-device services (status, event and
// configuration pollers) for every device in the database that is not
// waiting for approval, kept under a nested supervisor and reconciled every
// 15 s.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/service.hpp"
#include "monitor/discovery.hpp"
#include "monitor/hooks.hpp"
#include "monitor/httpclient.hpp"
#include "monitor/tunnelmanager.hpp"
#include "common/signal.hpp"
#include "store/db.hpp"

namespace tavro::monitor {

// What the controller needs of a supervisor: add starts a service at once
// and returns its token; remove stops it (waiting at most the stop time-out).
class ServiceHost : public Service {
public:
    virtual uint64_t add(std::shared_ptr<Service> s) = 0;
    virtual boost::asio::awaitable<void> remove(uint64_t token) = 0;
};
using ServiceHostFactory =
    std::function<std::shared_ptr<ServiceHost>(const std::string& name, boost::asio::any_io_executor ex)>;

// The server's supervisor ("deviceController": the top-level settings, its
// messages to the log). remove does not wait for the service to end.
std::shared_ptr<ServiceHost> newSupervisorHost(const std::string& name, boost::asio::any_io_executor ex);

// A service shown under a label in supervisor messages.
std::shared_ptr<Service> labeled(std::string label, std::shared_ptr<Service> s);

class ServiceFactory {
public:
    virtual ~ServiceFactory() = default;
    virtual std::shared_ptr<Service> NewService(const std::string& deviceID) = 0;
};

class StatusPollerFactory : public ServiceFactory {
public:
    StatusPollerFactory(std::chrono::steady_clock::duration checkInterval, std::shared_ptr<Resolver> resolver,
                        std::shared_ptr<HttpClient> client, std::shared_ptr<StatusHook> hooks)
        : checkInterval(checkInterval), resolver(std::move(resolver)), httpClient(std::move(client)), hooks(std::move(hooks)) {}
    std::shared_ptr<Service> NewService(const std::string& deviceID) override;
    std::chrono::steady_clock::duration checkInterval;
    std::shared_ptr<Resolver> resolver;
    std::shared_ptr<HttpClient> httpClient;
    std::shared_ptr<StatusHook> hooks;
};

class EventPollerFactory : public ServiceFactory {
public:
    EventPollerFactory(std::chrono::steady_clock::duration checkInterval, std::shared_ptr<Resolver> resolver,
                       std::shared_ptr<HttpClient> client, std::shared_ptr<EventsHook> hooks)
        : checkInterval(checkInterval), resolver(std::move(resolver)), httpClient(std::move(client)), hooks(std::move(hooks)) {}
    std::shared_ptr<Service> NewService(const std::string& deviceID) override;
    std::chrono::steady_clock::duration checkInterval;
    std::shared_ptr<Resolver> resolver;
    std::shared_ptr<HttpClient> httpClient;
    std::shared_ptr<EventsHook> hooks;
};

class DeviceController : public Service, public std::enable_shared_from_this<DeviceController> {
public:
    DeviceController(std::shared_ptr<DB> db, ServiceHostFactory hosts = {});
    void Add(std::shared_ptr<ServiceFactory> f) { factories_.push_back(std::move(f)); }
    boost::asio::awaitable<void> Serve() override;
    void Stop() override { stop_.fire(); }
    std::string String() const override;

    std::chrono::steady_clock::duration checkInterval = std::chrono::seconds(15);
    // Runs the controller and every device's services on `ex` (the executor
    // of a thread of their own) instead of the executor Serve is called on.
    // The pollers' requests take a few short steps each, one after another,
    // and a step waits for its turn among everything else queued on its
    // executor: behind the API's handlers, when busy API clients keep both
    // threads full, a status poll took minutes.
    void runOn(boost::asio::any_io_executor ex) { own_ = std::move(ex); }
    // At every tick, connections held for devices that are gone, no longer
    // use reverse HTTP or wait for approval are closed: each would keep a
    // place of the registry's bound, and its agent would never hear of it.
    void releaseTunnelsIn(std::shared_ptr<TunnelManager> tunnels) { tunnels_ = std::move(tunnels); }

private:
    boost::asio::awaitable<void> serve(std::shared_ptr<DeviceController> self);
    void releaseTunnels(const std::vector<Device>& list);
    std::shared_ptr<TunnelManager> tunnels_;
    std::optional<boost::asio::any_io_executor> own_;
    std::shared_ptr<DB> db_;
    ServiceHostFactory hosts_;
    std::vector<std::shared_ptr<ServiceFactory>> factories_;
    tavro::Event stop_;
};

// Sinks and factories as the server runs them. `configFactory` (may be null)
// is the configuration poller factory, added third. The status pollers use
// `statusInterval` (1 s when Elasticsearch export is on, else the check
// interval); the event pollers get a client of their own.
struct DevicePollerSinks {
    std::shared_ptr<StatusHookList> status;
    std::shared_ptr<EventsHookList> events;
};
DevicePollerSinks defaultDevicePollerSinks(std::shared_ptr<DB> db);
// The device controller with a status poller per device on `sharedClient`,
// an event poller per device on `eventClient` and, with a factory, a
// configuration poller per device.
std::shared_ptr<DeviceController> devicePollerService(std::shared_ptr<DB> db, std::shared_ptr<Resolver> resolver,
                                                      std::shared_ptr<HttpClient> sharedClient,
                                                      std::shared_ptr<HttpClient> eventClient,
                                                      std::chrono::steady_clock::duration checkInterval,
                                                      std::chrono::steady_clock::duration statusInterval,
                                                      DevicePollerSinks sinks,
                                                      std::shared_ptr<ServiceFactory> configFactory,
                                                      ServiceHostFactory hosts = {});

}  // namespace tavro::monitor

/*
 * Keeps a set of running services matched to the devices in the database. The serve() coroutine
 * wakes once per checkInterval, lists the devices, has releaseTunnels close held connections that
 * no longer belong, starts one service per factory for a device it has not seen, and removes the
 * services of devices that dropped out. The service tokens live in a map local to that coroutine,
 * so no lock guards them. Factories have to be added before Serve is running: a device gets its
 * services once, when first seen, and a factory added later does not reach it.
 */
#include "monitor/controller.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "common/strand.hpp"
#include "common/format.hpp"
#include "common/supervisor.hpp"
#include "common/log.hpp"
#include "monitor/names.hpp"
#include "monitor/pollers.hpp"
#include "store/approval.hpp"

namespace tavro::monitor {

namespace asio = boost::asio;

// ---- labelled service ----

std::shared_ptr<Service> labeled(std::string label, std::shared_ptr<Service> s) {
    return labeledService(std::move(label), std::move(s));
}

// ---- factories ----

std::shared_ptr<Service> StatusPollerFactory::NewService(const std::string& deviceID) {
    return labeled("statusPoller", std::make_shared<StatusPoller>(deviceID, checkInterval, resolver, httpClient, hooks));
}

std::shared_ptr<Service> EventPollerFactory::NewService(const std::string& deviceID) {
    return labeled("eventPoller", newEventPoller(deviceID, resolver, httpClient, checkInterval, hooks));
}

// ---- controller ----

namespace {

// The server's supervisor behind the controller's interface.
class SupervisorHost final : public ServiceHost {
public:
    explicit SupervisorHost(std::string name) : sup_(std::make_shared<Supervisor>(serviceSpec(std::move(name)))) {}
    uint64_t add(std::shared_ptr<Service> s) override { return sup_->add(std::move(s)).id; }
    asio::awaitable<void> remove(uint64_t token) override {
        sup_->remove(ServiceToken{token});
        co_return;
    }
    asio::awaitable<void> Serve() override { co_await sup_->Serve(); }
    void Stop() override { sup_->Stop(); }
    std::string String() const override { return sup_->String(); }

private:
    std::shared_ptr<Supervisor> sup_;
};

}  // namespace

// The executor is left unused: the supervisor runs wherever its Serve is spawned, which serve()
// does on its own executor.
std::shared_ptr<ServiceHost> newSupervisorHost(const std::string& name, asio::any_io_executor) {
    return std::make_shared<SupervisorHost>(name);
}

DeviceController::DeviceController(std::shared_ptr<DB> db, ServiceHostFactory hosts) : db_(std::move(db)), hosts_(std::move(hosts)) {
    if (!hosts_) hosts_ = newSupervisorHost;
}

std::string DeviceController::String() const { return nameOf("deviceController", this); }

asio::awaitable<void> DeviceController::Serve() {
    // The frame of serve() holds its own reference: the object outlives it.
    auto body = onStrand(serve(shared_from_this()));
    // With an executor of its own, the body runs there while the caller still waits for its end,
    // and an exception from it reaches the caller in both branches.
    if (own_) co_await asio::co_spawn(*own_, std::move(body), asio::use_awaitable);
    else co_await std::move(body);
}

asio::awaitable<void> DeviceController::serve(std::shared_ptr<DeviceController> self) {
    (void)self;
    // This is the executor the body was started on, so the supervisor spawned below follows the
    // choice made with runOn.
    auto ex = co_await asio::this_coro::executor;
    auto sup = hosts_("deviceController", ex);
    tavro::Event supDone;
    // The handler runs whether the supervisor returns or throws, so the wait at the end of this
    // coroutine is released either way.
    asio::co_spawn(ex, sup->Serve(), [supDone](std::exception_ptr) mutable { supDone.fire(); });

    std::map<std::string, std::vector<uint64_t>> tokens;
    for (;;) {
        // The wait comes before the work, so the first devices get their services one interval
        // after the start. Stop() cuts the wait short.
        bool stopped = co_await stop_.waitFor(checkInterval);
        if (stopped) break;
        auto list = db_->ListDevices();
        if (!list) {
            logf("Poller: %v", list.error());
            // A failed listing ends the whole loop and not just this tick: the supervisor is
            // stopped below and serve() returns.
            break;
        }
        // Gets the full list, before pending devices are skipped, because holdable() makes its own
        // choice.
        releaseTunnels(*list);
        std::set<std::string> present;
        for (const auto& d : *list) {
            // Not polled before an administrator approves it: a poll would
            // hand it the API key it was enrolled with.
            if (pendingApproval(d)) continue;
            // Only approved devices count as present, so one that goes back to waiting for
            // approval also loses its running services below.
            present.insert(d.DeviceID);
            if (tokens.count(d.DeviceID)) continue;
            auto& toks = tokens[d.DeviceID];
            for (auto& f : factories_) toks.push_back(sup->add(f->NewService(d.DeviceID)));
        }
        // For example, with tokens for A and B and a list of B and C, the loop above has added C,
        // B is left alone, and A is removed here. Suspending inside the iteration is fine as no
        // other code can reach the map.
        for (auto it = tokens.begin(); it != tokens.end();) {
            if (present.count(it->first)) {
                ++it;
                continue;
            }
            for (auto tok : it->second) co_await sup->remove(tok);
            it = tokens.erase(it);
        }
    }
    sup->Stop();
    // Gives the supervisor time to finish before its last reference here goes; after 30 seconds
    // serve() returns regardless.
    co_await supDone.waitFor(std::chrono::seconds(30));
}

void DeviceController::releaseTunnels(const std::vector<Device>& list) {
    if (!tunnels_) return;
    // The views point into the strings of `list`, which the caller keeps alive for the whole call.
    std::set<std::string_view> wanted;
    for (const auto& d : list)
        if (holdable(d)) wanted.insert(d.DeviceID);
    for (const auto& id : tunnels_->heldIDs()) {
        if (wanted.contains(id)) continue;
        // The list may be older than the hold: ask again before closing.
        auto d = db_->GetDevice(id);
        // A device that is found is judged by its fresh record. When the query fails, only
        // errNotFound counts as gone; any other error keeps the connection, since it proves
        // nothing about the device.
        if (d ? holdable(*d) : !d.error().is(errNotFound)) continue;
        if (tunnels_->release(id))
            logf("Closed the reverse-HTTP connection held for %s: the device is gone, does not use reverse HTTP or waits "
                 "for approval", id);
    }
}

DevicePollerSinks defaultDevicePollerSinks(std::shared_ptr<DB> db) {
    DevicePollerSinks s;
    s.status = std::make_shared<StatusHookList>();
    s.status->add(std::make_shared<DBStatusHook>(db));
    s.status->add(std::make_shared<PrometheusStatusHook>());
    s.events = std::make_shared<EventsHookList>();
    s.events->add(std::make_shared<DBEventsHook>(db));
    s.events->add(std::make_shared<PrometheusEventsHook>());
    return s;
}

std::shared_ptr<DeviceController> devicePollerService(std::shared_ptr<DB> db, std::shared_ptr<Resolver> resolver,
                                                      std::shared_ptr<HttpClient> sharedClient,
                                                      std::shared_ptr<HttpClient> eventClient,
                                                      std::chrono::steady_clock::duration checkInterval,
                                                      std::chrono::steady_clock::duration statusInterval,
                                                      DevicePollerSinks sinks, std::shared_ptr<ServiceFactory> configFactory,
                                                      ServiceHostFactory hosts) {
    // `checkInterval` goes to the event pollers only. The controller's own member of that name
    // keeps its default, so changing the argument does not change how often devices are listed.
    auto c = std::make_shared<DeviceController>(db, std::move(hosts));
    c->Add(std::make_shared<StatusPollerFactory>(statusInterval, resolver, sharedClient, sinks.status));
    c->Add(std::make_shared<EventPollerFactory>(checkInterval, resolver, std::move(eventClient), sinks.events));
    if (configFactory) c->Add(std::move(configFactory));
    return c;
}

}  // namespace tavro::monitor

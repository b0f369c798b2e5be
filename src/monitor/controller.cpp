#include "monitor/controller.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "common/format.hpp"
#include "common/supervisor.hpp"
#include "common/log.hpp"
#include "monitor/names.hpp"
#include "monitor/pollers.hpp"

namespace tavro::monitor {

namespace asio = boost::asio;

// ---- labelled service ----

namespace {

// ---- local supervisor ----

class LocalSupervisor final : public ServiceHost, public std::enable_shared_from_this<LocalSupervisor> {
public:
    LocalSupervisor(std::string name, asio::any_io_executor ex, std::chrono::steady_clock::duration backoff,
                    std::chrono::steady_clock::duration stopTimeout)
        : name_(std::move(name)), ex_(std::move(ex)), backoff_(backoff), stopTimeout_(stopTimeout) {}

    uint64_t add(std::shared_ptr<Service> s) override {
        auto e = std::make_shared<Entry>();
        e->svc = std::move(s);
        uint64_t tok;
        {
            std::lock_guard l(mu_);
            tok = next_++;
            entries_[tok] = e;
        }
        auto self = shared_from_this();
        asio::co_spawn(asio::make_strand(ex_), self->run(self, e), asio::detached);
        return tok;
    }

    asio::awaitable<void> remove(uint64_t token) override {
        std::shared_ptr<Entry> e;
        {
            std::lock_guard l(mu_);
            auto it = entries_.find(token);
            if (it == entries_.end()) co_return;
            e = it->second;
            entries_.erase(it);
        }
        co_await stopEntry(e);
    }

    asio::awaitable<void> Serve() override {
        co_await stop_.waitFor(std::chrono::hours(24 * 365 * 100));
        std::map<uint64_t, std::shared_ptr<Entry>> all;
        {
            std::lock_guard l(mu_);
            all.swap(entries_);
        }
        for (auto& [tok, e] : all) {
            e->removed.close();
            e->svc->Stop();
        }
        for (auto& [tok, e] : all) co_await waitFinished(e);
    }

    void Stop() override { stop_.close(); }
    std::string String() const override { return name_; }

private:
    struct Entry {
        std::shared_ptr<Service> svc;
        StopSignal removed;
        StopSignal finished;
    };

    asio::awaitable<void> stopEntry(std::shared_ptr<Entry> e) {
        e->removed.close();
        e->svc->Stop();
        co_await waitFinished(e);
    }

    asio::awaitable<void> waitFinished(std::shared_ptr<Entry> e) {
        bool finished = co_await e->finished.waitFor(stopTimeout_);
        if (!finished) {
            logf("%s: %s did not stop within %v; abandoning it", name_, display(*e->svc), std::chrono::duration<double>(stopTimeout_).count());
        }
    }

    // Runs the service once; how it ended.
    static asio::awaitable<std::string> serveOnce(std::shared_ptr<Service> svc) {
        auto ex = co_await asio::this_coro::executor;
        auto done = std::make_shared<StopSignal>();
        auto why = std::make_shared<std::string>("returned");
        asio::co_spawn(ex, svc->Serve(), [done, why](std::exception_ptr ep) {
            if (ep) {
                try {
                    std::rethrow_exception(ep);
                } catch (const std::exception& e) {
                    *why = strprintf("panicked: %s", e.what());
                } catch (...) {
                    *why = "panicked";
                }
            }
            done->close();
        });
        for (;;) {
            bool finished = co_await done->waitFor(std::chrono::hours(24));
            if (finished) break;
        }
        co_return *why;
    }

    static std::string display(const Service& s) {
        std::string n = s.String();
        return n.empty() ? "service" : n;
    }

    asio::awaitable<void> run(std::shared_ptr<LocalSupervisor> keep, std::shared_ptr<Entry> e) {
        (void)keep;  // the frame holds the supervisor
        for (;;) {
            std::string why = co_await serveOnce(e->svc);
            if (e->removed.closed() || stop_.closed()) break;
            auto wait = backoff_ + std::chrono::steady_clock::duration(randomBetween(0, backoff_.count() / 2));
            logf("%s: %s %s; restarting after %.3fs", name_, display(*e->svc), why, std::chrono::duration<double>(wait).count());
            bool removed = co_await e->removed.waitFor(wait);
            if (removed) break;
        }
        e->finished.close();
    }

    std::string name_;
    asio::any_io_executor ex_;
    std::chrono::steady_clock::duration backoff_, stopTimeout_;
    std::mutex mu_;
    uint64_t next_ = 1;
    std::map<uint64_t, std::shared_ptr<Entry>> entries_;
    StopSignal stop_;
};

}  // namespace

std::shared_ptr<Service> labeled(std::string label, std::shared_ptr<Service> s) {
    return labeledService(std::move(label), std::move(s));
}

std::shared_ptr<ServiceHost> newLocalSupervisor(std::string name, asio::any_io_executor ex,
                                                std::chrono::steady_clock::duration backoff,
                                                std::chrono::steady_clock::duration stopTimeout) {
    return std::make_shared<LocalSupervisor>(std::move(name), std::move(ex), backoff, stopTimeout);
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

std::shared_ptr<ServiceHost> newSupervisorHost(const std::string& name, asio::any_io_executor) {
    return std::make_shared<SupervisorHost>(name);
}

DeviceController::DeviceController(std::shared_ptr<DB> db, ServiceHostFactory hosts) : db_(std::move(db)), hosts_(std::move(hosts)) {
    if (!hosts_) hosts_ = newSupervisorHost;
}

std::string DeviceController::String() const { return nameOf("deviceController", this); }

asio::awaitable<void> DeviceController::Serve() {
    // The frame of serve() holds its own reference: the object outlives it.
    co_await onStrand(serve(shared_from_this()));
}

asio::awaitable<void> DeviceController::serve(std::shared_ptr<DeviceController> self) {
    (void)self;
    auto ex = co_await asio::this_coro::executor;
    auto sup = hosts_("deviceController", ex);
    auto supDone = std::make_shared<StopSignal>();
    asio::co_spawn(ex, sup->Serve(), [supDone](std::exception_ptr) { supDone->close(); });

    std::map<std::string, std::vector<uint64_t>> tokens;
    for (;;) {
        bool stopped = co_await stop_.waitFor(checkInterval);
        if (stopped) break;
        auto list = db_->ListDevices();
        if (!list) {
            logf("Poller: %v", list.error());
            break;
        }
        std::set<std::string> present;
        for (const auto& d : *list) {
            present.insert(d.DeviceID);
            if (tokens.count(d.DeviceID)) continue;
            auto& toks = tokens[d.DeviceID];
            for (auto& f : factories_) toks.push_back(sup->add(f->NewService(d.DeviceID)));
        }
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
    co_await supDone->waitFor(std::chrono::seconds(30));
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
                                                      std::chrono::steady_clock::duration checkInterval,
                                                      std::chrono::steady_clock::duration statusInterval,
                                                      DevicePollerSinks sinks, std::shared_ptr<ServiceFactory> configFactory,
                                                      ServiceHostFactory hosts) {
    auto c = std::make_shared<DeviceController>(db, std::move(hosts));
    c->Add(std::make_shared<StatusPollerFactory>(statusInterval, resolver, sharedClient, sinks.status));
    c->Add(std::make_shared<EventPollerFactory>(checkInterval, resolver, newEventClient(), sinks.events));
    if (configFactory) c->Add(std::move(configFactory));
    return c;
}

}  // namespace tavro::monitor

#include "common/supervisor.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "common/log.hpp"
#include "common/signal.hpp"
#include "common/tasks.hpp"

namespace asio = boost::asio;

namespace tavro {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string durationText(Clock::duration d) { return strprintf("%.3gs", seconds(d)); }

double jitterFactor(double max) {
    if (!(max > 1)) return 1;
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_real_distribution<double> dist(1.0, max);
    return dist(rng);
}

}  // namespace

SupervisorSettings serviceSpec(std::string name) {
    SupervisorSettings settings;
    settings.name = std::move(name);
    settings.log = [](std::string_view line) { logLine(line); };
    return settings;
}

struct Supervisor::State {
    struct Child {
        uint64_t id = 0;
        std::shared_ptr<Service> service;
        bool started = false;   // its runner coroutine has been spawned
        bool stopping = false;  // removed or supervisor stopped: no more restarts
        bool done = false;      // its runner has ended
        Clock::time_point deadline;
        Notifier wake;
        Event ended;  // fired when done
    };

    SupervisorSettings settings;
    std::mutex mu;
    uint64_t nextID = 1;
    std::map<uint64_t, std::shared_ptr<Child>> children;  // by id, i.e. in order of adding
    std::vector<std::shared_ptr<Child>> stopping;         // stopped, awaiting their Serve's return
    bool running = false;
    bool stopped = false;
    asio::any_io_executor executor;
    Notifier wake;

    double failures = 0;
    bool failedBefore = false;
    Clock::time_point lastFailure;
    bool inBackoff = false;
    Clock::time_point backoffEnd;

    void log(const std::string& line) {
        if (settings.log) settings.log(line);
    }

    static std::string nameOf(const Child& c) {
        std::string n = c.service->String();
        return n.empty() ? strprintf("service #%d", c.id) : n;
    }

    // Counts a failure of `c` and decides about the back-off. Called locked.
    void recordFailure(const Child& c, bool threw, const std::string& what) {
        auto now = Clock::now();
        if (!failedBefore) {
            failures = 1;
        } else {
            double intervals = seconds(now - lastFailure) / std::max(seconds(settings.failureDecay), 1e-9);
            failures = failures * std::pow(0.5, intervals) + 1;
        }
        failedBefore = true;
        lastFailure = now;
        bool enter = false;
        if (failures > settings.failureThreshold && !inBackoff) {
            inBackoff = true;
            auto d = std::chrono::duration_cast<Clock::duration>(settings.failureBackoff * jitterFactor(settings.backoffJitter));
            backoffEnd = now + d;
            enter = true;
        }
        if (threw) {
            log(strprintf("%s: Failed service '%s' (%.2f failures of %.2f), restarting: %t, panic: %s", settings.name,
                          nameOf(c), failures, settings.failureThreshold, !inBackoff, what));
        } else {
            log(strprintf("%s: Failed service '%s' (%.2f failures of %.2f), restarting: %t, error: Serve returned",
                          settings.name, nameOf(c), failures, settings.failureThreshold, !inBackoff));
        }
        if (enter) {
            log(strprintf("%s: Entering the backoff state for %s.", settings.name, durationText(backoffEnd - now)));
        }
    }

    // Marks the runner of `c` ended and wakes Serve, releasing the lock first.
    void finish(Child& c, std::unique_lock<std::mutex>& lock) {
        c.done = true;
        lock.unlock();
        c.ended.fire();
        wake.notify();
    }

    static asio::awaitable<void> run(std::shared_ptr<State> s, std::shared_ptr<Child> c) {
        for (;;) {
            {
                std::unique_lock lock(s->mu);
                if (c->stopping) {
                    s->finish(*c, lock);
                    co_return;
                }
            }
            bool threw = false;
            std::string what;
            try {
                // A labelled service is listed under its label while it
                // runs; its Serve is awaited here, not through the wrapper's
                // (a frame less for each of the thousands of pollers).
                std::optional<TaskLabel> running;
                Service* service = c->service.get();
                if (auto* l = dynamic_cast<LabeledService*>(service)) {
                    running.emplace(LabeledService::taskLabels(l->label()));
                    service = l->service().get();
                }
                co_await service->Serve();
            } catch (const std::exception& e) {
                threw = true;
                what = e.what();
            } catch (...) {
                threw = true;
                what = "unknown exception";
            }
            std::unique_lock lock(s->mu);
            if (c->stopping) {
                s->finish(*c, lock);
                co_return;
            }
            s->recordFailure(*c, threw, what);
            while (s->inBackoff) {
                auto end = s->backoffEnd;
                lock.unlock();
                co_await c->wake.wait(end);
                lock.lock();
                if (c->stopping) {
                    s->finish(*c, lock);
                    co_return;
                }
                if (s->inBackoff && Clock::now() >= s->backoffEnd) {
                    s->inBackoff = false;
                    s->log(strprintf("%s: Exiting backoff state.", s->settings.name));
                }
            }
        }
    }

    void start(const std::shared_ptr<State>& self, const std::shared_ptr<Child>& c) {  // called locked
        c->started = true;
        // Posted: co_spawn may run the coroutine inline, and we hold the lock.
        asio::post(executor, [self, c, ex = executor] { asio::co_spawn(ex, run(self, c), asio::detached); });
    }

    // Stops and forgets a child: its Stop is called. Returns it and whether
    // its Serve still has to be waited for.
    std::pair<std::shared_ptr<Child>, bool> detach(uint64_t id) {
        std::shared_ptr<Child> c;
        bool wait = false;
        {
            std::lock_guard lock(mu);
            auto it = children.find(id);
            if (it == children.end()) return {nullptr, false};
            c = it->second;
            wait = markStopping(*c);
            children.erase(it);
        }
        c->service->Stop();
        c->wake.notify();
        wake.notify();
        return {c, wait};
    }

    // Marks a child as stopping; called locked. Returns whether its Serve
    // still has to be waited for.
    bool markStopping(Child& c) {
        c.stopping = true;
        c.deadline = Clock::now() + settings.timeout;
        if (c.started && !c.done) {
            stopping.push_back(children.at(c.id));
            return true;
        }
        return false;
    }
};

Supervisor::Supervisor(SupervisorSettings settings) : s_(std::make_shared<State>()) { s_->settings = std::move(settings); }

Supervisor::~Supervisor() { Stop(); }

const SupervisorSettings& Supervisor::settings() const { return s_->settings; }

std::string Supervisor::String() const { return s_->settings.name; }

ServiceToken Supervisor::add(std::shared_ptr<Service> service) {
    std::lock_guard lock(s_->mu);
    auto c = std::make_shared<State::Child>();
    c->id = s_->nextID++;
    c->service = std::move(service);
    s_->children.emplace(c->id, c);
    if (s_->running && !s_->stopped) s_->start(s_, c);
    return ServiceToken{c->id};
}

void Supervisor::remove(ServiceToken token) { (void)s_->detach(token.id); }

asio::awaitable<bool> Supervisor::stop(ServiceToken token) {
    auto [c, wait] = s_->detach(token.id);
    if (!wait) co_return true;
    co_return co_await c->ended.wait(c->deadline);
}

void Supervisor::Stop() {
    std::vector<std::shared_ptr<State::Child>> all;
    {
        std::lock_guard lock(s_->mu);
        if (s_->stopped) return;
        s_->stopped = true;
        for (auto& [id, c] : s_->children) {
            s_->markStopping(*c);
            all.push_back(c);
        }
        s_->children.clear();
    }
    for (auto& c : all) {
        c->service->Stop();
        c->wake.notify();
    }
    s_->wake.notify();
}

asio::awaitable<void> Supervisor::Serve() {
    auto s = s_;
    {
        std::lock_guard lock(s->mu);
        if (s->stopped || s->running) co_return;
        s->running = true;
        s->executor = co_await asio::this_coro::executor;
        for (auto& [id, c] : s->children) s->start(s, c);
    }
    for (;;) {
        Clock::time_point next = Clock::time_point::max();
        {
            std::lock_guard lock(s->mu);
            auto now = Clock::now();
            std::erase_if(s->stopping, [&](const std::shared_ptr<State::Child>& c) {
                if (c->done) return true;
                if (now >= c->deadline) {
                    s->log(strprintf("%s: Service '%s' failed to terminate in a timely manner", s->settings.name,
                                     State::nameOf(*c)));
                    return true;
                }
                next = std::min(next, c->deadline);
                return false;
            });
            if (s->stopped && s->stopping.empty()) {
                s->running = false;
                break;
            }
        }
        co_await s->wake.wait(next);
    }
}

std::map<std::string, std::string> LabeledService::taskLabels(const std::string& label) { return {{"service", label}}; }

asio::awaitable<void> LabeledService::Serve() {
    // Listed on the diagnostics pages while it runs.
    TaskLabel running(taskLabels(label_));
    co_await service_->Serve();
}

std::string LabeledService::String() const {
    std::string n = service_->String();
    return n.empty() ? label_ : n;
}

}  // namespace tavro

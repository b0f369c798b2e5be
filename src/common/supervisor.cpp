#include "common/supervisor.hpp"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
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
        // Made when first needed, under `mu` (most children never back off
        // and are never waited for, and a fleet has thousands of them):
        // the runner's wake-up during a back-off, and the event fired when
        // the runner has ended.
        std::optional<Notifier> wake;
        std::optional<Event> ended;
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
        std::optional<Event> ended = c.ended;
        lock.unlock();
        if (ended) ended->fire();
        wake.notify();
    }

    // The runner's steps between its waits, as plain functions: the
    // runner's frame, one for every service of a fleet's thousands,
    // holds none of their locals.

    // Before a start: whether the child is to run (else its runner ends).
    bool toRun(Child& c) {
        std::unique_lock lock(mu);
        if (!c.stopping) return true;
        finish(c, lock);
        return false;
    }

    // The service's Serve, listed under its label while it runs when it
    // is a labelled service (awaited here, not through the wrapper's: a
    // frame less for each of the thousands of pollers).
    static Service& served(Child& c, std::optional<TaskLabel>& running) {
        Service* service = c.service.get();
        if (auto* l = dynamic_cast<LabeledService*>(service)) {
            running.emplace(LabeledService::sharedTaskLabels(l->label()));
            service = l->service().get();
        }
        return *service;
    }

    static std::string failureText(const std::exception_ptr& failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "unknown exception";
        }
    }

    // After Serve returned (or threw `failure`): whether the child is to
    // run again (else its runner ends); counts the failure.
    bool afterServe(Child& c, std::exception_ptr failure) {
        std::unique_lock lock(mu);
        if (c.stopping) {
            finish(c, lock);
            return false;
        }
        recordFailure(c, failure != nullptr, failure ? failureText(failure) : std::string());
        return true;
    }

    // During a back-off: the end of the back-off to wait for (its wake-up
    // made), or nothing when it is over; false when the child is stopped
    // (its runner ends).
    bool backoffWait(Child& c, std::optional<Clock::time_point>& end, std::optional<Notifier>& wakeUp) {
        std::unique_lock lock(mu);
        if (c.stopping) {
            finish(c, lock);
            return false;
        }
        if (inBackoff && end && Clock::now() >= backoffEnd) {
            inBackoff = false;
            log(strprintf("%s: Exiting backoff state.", settings.name));
        }
        end.reset();
        if (!inBackoff) return true;
        end = backoffEnd;
        if (!c.wake) c.wake.emplace();
        wakeUp = c.wake;
        return true;
    }

    // A runner is a thread of execution of its own, started without
    // co_spawn (see launch): its frame is the bottom of its coroutine
    // stack.
    using Entry = asio::awaitable<asio::detail::awaitable_thread_entry_point, asio::any_io_executor>;

    // Starts `body` on `ex`, from a handler running there. What co_spawn
    // does, less its entry frame (the executor, two work guards and the
    // completion handler: 464 bytes for each of a fleet's thousands of
    // runners): the runner's own frame is the entry point. The runner
    // catches what its service throws; nothing else escapes it.
    static void launch(Entry body, const asio::any_io_executor& ex) {
        asio::detail::awaitable_thread<asio::any_io_executor>(std::move(body), ex, asio::cancellation_slot(),
                                                              asio::cancellation_state())
            .launch();
    }

    // The runner's own steps failed (out of memory): it ends, as one whose
    // service is stopped, and says so.
    void runnerFailed(Child& c, const std::exception_ptr& failure) {
        std::unique_lock lock(mu);
        log(strprintf("%s: Service '%s' is no longer run: %s", settings.name, nameOf(c), failureText(failure)));
        finish(c, lock);
    }

    static Entry run(std::shared_ptr<State> s, std::shared_ptr<Child> c) {
        std::exception_ptr failed;
        try {
            while (s->toRun(*c)) {
                std::exception_ptr failure;
                try {
                    std::optional<TaskLabel> running;
                    co_await served(*c, running).Serve();
                } catch (...) {
                    failure = std::current_exception();
                }
                if (!s->afterServe(*c, std::move(failure))) co_return;
                std::optional<Clock::time_point> end;
                std::optional<Notifier> wakeUp;
                while (true) {
                    if (!s->backoffWait(*c, end, wakeUp)) co_return;
                    if (!end) break;
                    co_await wakeUp->wait(*end);
                }
            }
        } catch (...) {
            failed = std::current_exception();
        }
        // Nothing escapes a runner: the thread it runs on is the server's.
        if (failed) s->runnerFailed(*c, failed);
    }

    void start(const std::shared_ptr<State>& self, const std::shared_ptr<Child>& c) {  // called locked
        c->started = true;
        // Posted: the runner starts inline, and we hold the lock.
        asio::post(executor, [self, c, ex = executor] { launch(run(self, c), ex); });
    }

    // Stops and forgets a child: its Stop is called. Returns it and whether
    // its Serve still has to be waited for.
    std::pair<std::shared_ptr<Child>, bool> detach(uint64_t id) {
        std::shared_ptr<Child> c;
        bool wait = false;
        std::optional<Notifier> wakeUp;
        {
            std::lock_guard lock(mu);
            auto it = children.find(id);
            if (it == children.end()) return {nullptr, false};
            c = it->second;
            wait = markStopping(*c);
            wakeUp = c->wake;
            children.erase(it);
        }
        c->service->Stop();
        if (wakeUp) wakeUp->notify();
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
    std::optional<Event> ended;
    {
        std::lock_guard lock(s_->mu);
        if (c->done) co_return true;
        if (!c->ended) c->ended.emplace();
        ended = c->ended;
    }
    co_return co_await ended->wait(c->deadline);
}

void Supervisor::Stop() {
    std::vector<std::pair<std::shared_ptr<State::Child>, std::optional<Notifier>>> all;
    {
        std::lock_guard lock(s_->mu);
        if (s_->stopped) return;
        s_->stopped = true;
        for (auto& [id, c] : s_->children) {
            s_->markStopping(*c);
            all.emplace_back(c, c->wake);
        }
        s_->children.clear();
    }
    for (auto& [c, wakeUp] : all) {
        c->service->Stop();
        if (wakeUp) wakeUp->notify();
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

std::shared_ptr<const std::map<std::string, std::string>> LabeledService::sharedTaskLabels(const std::string& label) {
    // The labels are the program's own words: a handful of them.
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<const std::map<std::string, std::string>>, std::less<>> shared;
    std::lock_guard lock(mu);
    auto& p = shared[label];
    if (!p) p = std::make_shared<const std::map<std::string, std::string>>(taskLabels(label));
    return p;
}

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

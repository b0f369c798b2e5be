#include "common/supervisor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/signal.hpp"
#include "common/tasks.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tavro::Event;
using tavro::Service;
using tavro::Supervisor;
using tavro::SupervisorSettings;

namespace {

// Lines and events in the order they happened.
struct Journal {
    std::mutex mu;
    std::vector<std::string> lines;
    void add(std::string s) {
        std::lock_guard lock(mu);
        lines.push_back(std::move(s));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mu);
        return lines;
    }
    int count(std::string_view part) {
        std::lock_guard lock(mu);
        int n = 0;
        for (auto& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
};

enum class Fail { Return, Throw };

// A service that fails its first `failures` runs (by returning or throwing)
// and then runs until stopped, or, with ignoreStop, until released.
class Fake : public Service {
public:
    Fake(std::string name, Journal& j, int failures = 0, Fail how = Fail::Return, bool ignoreStop = false)
        : name_(std::move(name)), j_(j), failures_(failures), how_(how), ignoreStop_(ignoreStop) {}

    asio::awaitable<void> Serve() override {
        int n = ++serves;
        j_.add(name_ + ":serve");
        if (n <= failures_) {
            if (how_ == Fail::Throw) throw std::runtime_error("boom " + name_);
            co_return;
        }
        if (ignoreStop_) {
            co_await release.wait();
        } else {
            co_await stopped.wait();
        }
        j_.add(name_ + ":end");
    }
    void Stop() override {
        ++stops;
        j_.add(name_ + ":stop");
        stopped.fire();
    }
    std::string String() const override { return name_; }

    std::atomic<int> serves{0};
    std::atomic<int> stops{0};
    Event stopped;
    Event release;

private:
    std::string name_;
    Journal& j_;
    int failures_;
    Fail how_;
    bool ignoreStop_;
};

// Polls a condition for up to 20 s (a bound against hangs, not a timing check).
template <class F>
bool eventually(F f) {
    for (int i = 0; i < 4000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return f();
}

class SupervisorTest : public ::testing::Test {
protected:
    SupervisorSettings fastSettings() {
        SupervisorSettings settings;
        settings.name = "test";
        settings.log = [this](std::string_view l) { log.add(std::string(l)); };
        settings.failureBackoff = 1ms;
        settings.timeout = 200ms;
        return settings;
    }

    // Runs the supervisor's Serve on an io_context with `threads` threads.
    void serve(Supervisor& sup, int threads = 2) {
        asio::co_spawn(ioc, sup.Serve(), [this](std::exception_ptr ep) {
            if (ep) {
                try {
                    std::rethrow_exception(ep);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "Serve threw " << e.what();
                }
            }
            served.fire();
        });
        for (int i = 0; i < threads; ++i) pool.emplace_back([this] { ioc.run(); });
    }
    bool serveReturned() {
        return eventually([&] { return served.isSet(); });
    }

    void TearDown() override {
        ioc.stop();
        for (auto& t : pool) t.join();
    }

    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::vector<std::thread> pool;
    Journal log;
    Journal events;
    Event served;
};

TEST_F(SupervisorTest, ReturningServiceIsRestartedAfterBackoffOthersUntouched) {
    Supervisor sup(fastSettings());
    auto flaky = std::make_shared<Fake>("flaky", events, 3);
    auto steady = std::make_shared<Fake>("steady", events);
    sup.add(flaky);
    sup.add(steady);
    serve(sup);
    ASSERT_TRUE(eventually([&] { return flaky->serves == 4; })) << ::testing::PrintToString(log.snapshot()) << flaky->serves;
    EXPECT_EQ(steady->serves, 1);
    EXPECT_EQ(log.count("Failed service 'flaky'"), 3);
    EXPECT_EQ(log.count("panic"), 0);

    // Every failure is followed by a back-off (threshold 0.5), which ends
    // before the restart.
    auto lines = log.snapshot();
    ASSERT_EQ(lines.size(), 9u);
    for (size_t i = 0; i < lines.size(); i += 3) {
        EXPECT_NE(lines[i].find("test: Failed service 'flaky'"), std::string::npos) << lines[i];
        EXPECT_NE(lines[i + 1].find("test: Entering the backoff state"), std::string::npos) << lines[i + 1];
        EXPECT_NE(lines[i + 2].find("test: Exiting backoff state"), std::string::npos) << lines[i + 2];
    }

    sup.Stop();
    ASSERT_TRUE(serveReturned());
    EXPECT_EQ(flaky->stops, 1);
    EXPECT_EQ(steady->stops, 1);
    EXPECT_EQ(events.count("flaky:end"), 1);
    EXPECT_EQ(events.count("steady:end"), 1);
}

TEST_F(SupervisorTest, ThrowingServiceIsCaughtAndRestarted) {
    Supervisor sup(fastSettings());
    auto bad = std::make_shared<Fake>("bad", events, 2, Fail::Throw);
    sup.add(bad);
    serve(sup);
    ASSERT_TRUE(eventually([&] { return bad->serves == 3; }));
    EXPECT_EQ(log.count("Failed service 'bad'"), 2);
    EXPECT_EQ(log.count("panic: boom bad"), 2);
    sup.Stop();
    ASSERT_TRUE(serveReturned());
    EXPECT_EQ(events.count("bad:end"), 1);
}

TEST_F(SupervisorTest, BelowThresholdRestartsAtOnce) {
    auto settings = fastSettings();
    settings.failureThreshold = 5;
    settings.failureBackoff = 1h;  // never reached
    Supervisor sup(settings);
    auto flaky = std::make_shared<Fake>("flaky", events, 3);
    sup.add(flaky);
    serve(sup);
    ASSERT_TRUE(eventually([&] { return flaky->serves == 4; }));
    EXPECT_EQ(log.count("Failed service 'flaky'"), 3);
    EXPECT_EQ(log.count("restarting: true"), 3);
    EXPECT_EQ(log.count("backoff"), 0);
    sup.Stop();
    ASSERT_TRUE(serveReturned());
}

TEST_F(SupervisorTest, StopDuringBackoffEndsWithoutRestart) {
    auto settings = fastSettings();
    settings.failureBackoff = 1h;
    Supervisor sup(settings);
    auto flaky = std::make_shared<Fake>("flaky", events, 5);
    sup.add(flaky);
    serve(sup);
    ASSERT_TRUE(eventually([&] { return log.count("Entering the backoff state") == 1; }));
    sup.Stop();
    ASSERT_TRUE(serveReturned());
    EXPECT_EQ(flaky->serves, 1);
    EXPECT_EQ(log.count("Exiting backoff"), 0);
    EXPECT_EQ(log.count("failed to terminate"), 0);
}

TEST_F(SupervisorTest, StartsInOrderAndAddWhileRunningStartsAtOnce) {
    Supervisor sup(fastSettings());
    auto a = std::make_shared<Fake>("a", events);
    auto b = std::make_shared<Fake>("b", events);
    auto c = std::make_shared<Fake>("c", events);
    sup.add(a);
    sup.add(b);
    sup.add(c);
    EXPECT_EQ(a->serves, 0);  // nothing runs before Serve
    serve(sup, 1);
    ASSERT_TRUE(eventually([&] { return c->serves == 1; }));
    auto ev = events.snapshot();
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev[0], "a:serve");
    EXPECT_EQ(ev[1], "b:serve");
    EXPECT_EQ(ev[2], "c:serve");

    auto late = std::make_shared<Fake>("late", events);
    sup.add(late);
    ASSERT_TRUE(eventually([&] { return late->serves == 1; }));
    sup.Stop();
    ASSERT_TRUE(serveReturned());
    for (auto* f : {a.get(), b.get(), c.get(), late.get()}) EXPECT_EQ(f->stops, 1);
    EXPECT_EQ(events.count(":end"), 4);
    EXPECT_EQ(log.count("Failed"), 0);  // stopping is not a failure
}

TEST_F(SupervisorTest, RemoveStopsOnlyThatServiceAndDoesNotRestartIt) {
    Supervisor sup(fastSettings());
    auto keep = std::make_shared<Fake>("keep", events);
    auto gone = std::make_shared<Fake>("gone", events);
    sup.add(keep);
    auto token = sup.add(gone);
    serve(sup);
    ASSERT_TRUE(eventually([&] { return keep->serves == 1 && gone->serves == 1; }));
    sup.remove(token);
    ASSERT_TRUE(eventually([&] { return events.count("gone:end") == 1; }));
    EXPECT_EQ(gone->stops, 1);
    EXPECT_EQ(keep->stops, 0);
    sup.remove(token);  // unknown now: ignored
    EXPECT_EQ(gone->stops, 1);

    sup.Stop();
    ASSERT_TRUE(serveReturned());
    EXPECT_EQ(gone->serves, 1);
    EXPECT_EQ(gone->stops, 1);  // not stopped a second time
    EXPECT_EQ(keep->stops, 1);
    EXPECT_EQ(log.count("Failed"), 0);
}

TEST_F(SupervisorTest, RemovedServiceIgnoringStopIsReported) {
    Supervisor sup(fastSettings());
    auto stubborn = std::make_shared<Fake>("stubborn", events, 0, Fail::Return, true);
    auto token = sup.add(stubborn);
    serve(sup);
    ASSERT_TRUE(eventually([&] { return stubborn->serves == 1; }));
    sup.remove(token);
    ASSERT_TRUE(eventually([&] { return log.count("test: Service 'stubborn' failed to terminate in a timely manner") == 1; }));
    EXPECT_EQ(stubborn->stops, 1);
    stubborn->release.fire();  // it ends late: no restart, no failure
    ASSERT_TRUE(eventually([&] { return events.count("stubborn:end") == 1; }));
    sup.Stop();
    ASSERT_TRUE(serveReturned());
    EXPECT_EQ(stubborn->serves, 1);
    EXPECT_EQ(log.count("Failed"), 0);
}

TEST_F(SupervisorTest, StopGivesUpOnServiceIgnoringStop) {
    Supervisor sup(fastSettings());
    auto stubborn = std::make_shared<Fake>("stubborn", events, 0, Fail::Return, true);
    auto fine = std::make_shared<Fake>("fine", events);
    sup.add(stubborn);
    sup.add(fine);
    serve(sup);
    ASSERT_TRUE(eventually([&] { return stubborn->serves == 1 && fine->serves == 1; }));
    sup.Stop();
    ASSERT_TRUE(serveReturned());  // returns although stubborn still runs
    EXPECT_EQ(events.count("stubborn:end"), 0);
    EXPECT_EQ(events.count("fine:end"), 1);
    EXPECT_EQ(log.count("Service 'stubborn' failed to terminate"), 1);
    EXPECT_EQ(log.count("Service 'fine' failed to terminate"), 0);
    stubborn->release.fire();
    ASSERT_TRUE(eventually([&] { return events.count("stubborn:end") == 1; }));
}

// An awaited stop, one service after another: each wait ends when that
// service's Serve has returned, or at the time-out for one that ignores Stop.
TEST_F(SupervisorTest, AwaitedStopReturnsWhenTheServiceHasEnded) {
    Supervisor sup(fastSettings());
    auto first = std::make_shared<Fake>("first", events);
    auto stubborn = std::make_shared<Fake>("stubborn", events, 0, Fail::Return, true);
    auto last = std::make_shared<Fake>("last", events);
    auto t1 = sup.add(first);
    auto t2 = sup.add(stubborn);
    sup.add(last);
    serve(sup);
    ASSERT_TRUE(eventually([&] { return first->serves == 1 && stubborn->serves == 1 && last->serves == 1; }));
    std::vector<bool> ended;
    Event done;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            bool a = co_await sup.stop(t1);
            events.add(std::string("stopped first: ") + (a ? "ended" : "timed out"));
            bool b = co_await sup.stop(t2);
            events.add(std::string("stopped stubborn: ") + (b ? "ended" : "timed out"));
            bool c = co_await sup.stop(t1);  // unknown by now
            ended = {a, b, c};
        },
        [&](std::exception_ptr) { done.fire(); });
    ASSERT_TRUE(eventually([&] { return done.isSet(); }));
    EXPECT_EQ(ended, (std::vector<bool>{true, false, true}));
    auto lines = events.snapshot();
    auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
    EXPECT_LT(at("first:end"), at("stopped first: ended"));
    EXPECT_LT(at("stopped first: ended"), at("stubborn:stop"));
    EXPECT_EQ(events.count("last:stop"), 0);  // the others keep running
    stubborn->release.fire();
    sup.Stop();
    ASSERT_TRUE(serveReturned());
    EXPECT_EQ(log.count("Failed"), 0);
}

TEST_F(SupervisorTest, NestedSupervisorIsStoppedWithItsParent) {
    Supervisor parent(fastSettings());
    auto childSettings = fastSettings();
    childSettings.name = "child";
    auto child = std::make_shared<Supervisor>(childSettings);
    auto inner = std::make_shared<Fake>("inner", events);
    child->add(inner);
    parent.add(tavro::labeledService("nested", child));
    serve(parent);
    ASSERT_TRUE(eventually([&] { return inner->serves == 1; }));
    parent.Stop();
    ASSERT_TRUE(serveReturned());
    EXPECT_EQ(inner->stops, 1);
    EXPECT_EQ(events.count("inner:end"), 1);
    EXPECT_EQ(log.count("Failed"), 0);
    // A stopped supervisor stays stopped.
    EXPECT_EQ(child->String(), "child");
}

TEST_F(SupervisorTest, StoppedBeforeServeReturnsAtOnce) {
    Supervisor sup(fastSettings());
    auto f = std::make_shared<Fake>("f", events);
    sup.add(f);
    sup.Stop();
    serve(sup);
    ASSERT_TRUE(serveReturned());
    EXPECT_EQ(f->serves, 0);
}

// A labelled service runs under its label on the diagnostics pages while
// its Serve runs: listed once, gone while it waits for its restart, listed
// again after it, gone once stopped.
TEST_F(SupervisorTest, LabelledServiceIsListedWhileItRuns) {
    auto listed = [] {
        int n = 0;
        for (auto& t : tavro::runningTasks()) n += t.labels == std::map<std::string, std::string>{{"service", "flaky"}};
        return n;
    };
    auto settings = fastSettings();
    settings.failureThreshold = 0;  // every failure backs off
    settings.failureBackoff = 300ms;
    Supervisor sup(settings);
    auto f = std::make_shared<Fake>("f", events, 1);
    auto release = std::make_shared<Event>();
    class Holding : public Service {  // fails its first run only when released
    public:
        Holding(std::shared_ptr<Fake> f, std::shared_ptr<Event> r) : f_(std::move(f)), r_(std::move(r)) {}
        asio::awaitable<void> Serve() override {
            if (f_->serves == 0) co_await r_->wait();
            co_await f_->Serve();
        }
        void Stop() override { f_->Stop(); }

    private:
        std::shared_ptr<Fake> f_;
        std::shared_ptr<Event> r_;
    };
    sup.add(tavro::labeledService("flaky", std::make_shared<Holding>(f, release)));
    serve(sup);
    ASSERT_TRUE(eventually([&] { return listed() == 1; }));
    release->fire();  // the first run fails: back-off
    ASSERT_TRUE(eventually([&] { return f->serves == 1 && listed() == 0; }));
    ASSERT_TRUE(eventually([&] { return f->serves == 2 && listed() == 1; }));
    sup.Stop();
    ASSERT_TRUE(serveReturned());
    EXPECT_EQ(listed(), 0);
}

TEST(LabeledService, ForwardsAndNames) {
    Journal events;
    auto named = std::make_shared<Fake>("inner", events, 1);
    auto l = tavro::labeledService("database", named);
    EXPECT_EQ(l->String(), "inner");
    l->Stop();
    EXPECT_EQ(named->stops, 1);

    class Anonymous : public Service {
    public:
        asio::awaitable<void> Serve() override { co_return; }
        void Stop() override {}
    };
    EXPECT_EQ(tavro::labeledService("api", std::make_shared<Anonymous>())->String(), "api");

    asio::io_context ioc;
    asio::co_spawn(ioc, l->Serve(), asio::detached);
    ioc.run();
    EXPECT_EQ(named->serves, 1);  // the wrapped Serve ran (and returned: first run fails)
}

}  // namespace

namespace {

// Runs `body` as a coroutine on a two-thread io_context until it finishes.
void runCoroutine(std::function<asio::awaitable<void>()> body) {
    asio::io_context ioc;
    bool finished = false;
    asio::co_spawn(ioc, body(), [&](std::exception_ptr ep) {
        finished = true;
        if (ep) std::rethrow_exception(ep);
    });
    std::thread other([&] { ioc.run(); });
    ioc.run();
    other.join();
    EXPECT_TRUE(finished);
}

TEST(Signal, EventDeadlineFireAndStickiness) {
    Event ev;
    runCoroutine([&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await ev.waitFor(1ms));  // deadline passes
        std::thread firer([&] { ev.fire(); });
        EXPECT_TRUE(co_await ev.wait());  // woken from another thread
        firer.join();
        EXPECT_TRUE(co_await ev.waitFor(0ms));  // stays set
    });
    EXPECT_TRUE(ev.isSet());
}

TEST(Signal, EventWakesEveryWaiter) {
    Event ev;
    std::atomic<int> woken{0};
    asio::io_context ioc;
    for (int i = 0; i < 5; ++i) {
        asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
            if (co_await ev.wait()) ++woken;
        }, asio::detached);
    }
    std::thread t([&] { ioc.run(); });
    ev.fire();
    t.join();  // run() returns once every waiter has finished
    EXPECT_EQ(woken, 5);
}

TEST(Signal, NotifierCoalescesAndClears) {
    tavro::Notifier n;
    runCoroutine([&]() -> asio::awaitable<void> {
        n.notify();
        n.notify();
        EXPECT_TRUE(co_await n.wait());                                            // pending: at once
        EXPECT_FALSE(co_await n.wait(std::chrono::steady_clock::now() + 1ms));     // consumed
        std::thread notifier([&] { n.notify(); });
        EXPECT_TRUE(co_await n.wait());
        notifier.join();
    });
}

}  // namespace

TEST(EventOnFire, CalledOnceOnTheExecutorUnlessDropped) {
    asio::io_context io;
    int kept = 0, dropped = 0, late = 0;
    Event e;
    auto keptSub = e.onFire(io.get_executor(), [&] { ++kept; });
    {
        auto droppedSub = e.onFire(io.get_executor(), [&] { ++dropped; });
    }
    auto withdrawn = e.onFire(io.get_executor(), [&] { ++dropped; });
    e.fire();
    withdrawn.reset();  // after the fire, before its call ran
    e.fire();           // a second fire changes nothing
    EXPECT_EQ(kept, 0);  // posted, not called inline
    io.run();
    // Subscribed after the fire: called all the same.
    auto lateSub = e.onFire(io.get_executor(), [&] { ++late; });
    io.restart();
    io.run();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(late, 1);
}

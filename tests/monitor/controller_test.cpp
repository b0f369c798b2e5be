// The device controller's reconciliation under its nested supervisor.
#include <gtest/gtest.h>

#include <thread>

#include "fakedb.hpp"
#include "monitor/controller.hpp"
#include "store/approval.hpp"
#include "testutil.hpp"

using namespace tavro;
using namespace tavro::monitor;
using namespace std::chrono_literals;
using tavro::testing::FakeDB;
using tavro::testing::LogCapture;
using tavro::testing::runCo;
using tavro::testing::waitUntil;
namespace asio = boost::asio;

namespace {

struct Journal {
    std::mutex mu;
    std::vector<std::string> lines;
    void add(std::string s) {
        std::lock_guard l(mu);
        lines.push_back(std::move(s));
    }
    size_t count(const std::string& s) {
        std::lock_guard l(mu);
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), s));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard l(mu);
        return lines;
    }
};

class FakeService : public Service {
public:
    FakeService(std::string name, Journal& j) : name_(std::move(name)), j_(j) {}
    asio::awaitable<void> Serve() override {
        j_.add("serve " + name_);
        co_await stop_.waitFor(24h);
    }
    void Stop() override {
        j_.add("stop " + name_);
        stop_.fire();
    }

private:
    std::string name_;
    Journal& j_;
    tavro::Event stop_;
};

class FakeFactory : public ServiceFactory {
public:
    FakeFactory(std::string kind, Journal& j) : kind_(std::move(kind)), j_(j) {}
    std::shared_ptr<Service> NewService(const std::string& id) override {
        j_.add("new " + kind_ + " " + id);
        return std::make_shared<FakeService>(kind_ + " " + id, j_);
    }

private:
    std::string kind_;
    Journal& j_;
};

}  // namespace

TEST(DeviceController, ReconcilesDevicesWithTheList) {
    auto db = std::make_shared<FakeDB>();
    db->put(Device{.DeviceID = "A"});
    Journal j;
    auto c = std::make_shared<DeviceController>(db);
    c->checkInterval = 30ms;
    for (const char* k : {"status", "event", "config"}) c->Add(std::make_shared<FakeFactory>(k, j));
    LogCapture log;
    runCo([&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        bool served = false;
        asio::co_spawn(ex, c->Serve(), [&](std::exception_ptr) { served = true; });
        EXPECT_TRUE(co_await waitUntil([&] { return j.count("serve config A") == 1; }));
        // Created once, in factory order, whatever the number of ticks.
        db->put(Device{.DeviceID = "B"});
        EXPECT_TRUE(co_await waitUntil([&] { return j.count("serve config B") == 1; }));
        asio::steady_timer t(ex, 100ms);
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_EQ(j.count("new status A"), 1u);
        auto lines = j.snapshot();
        auto pos = [&](const std::string& s) { return std::find(lines.begin(), lines.end(), s) - lines.begin(); };
        EXPECT_LT(pos("new status A"), pos("new event A"));
        EXPECT_LT(pos("new event A"), pos("new config A"));

        // Removed from the list: its services are stopped, in factory order.
        db->erase("A");
        EXPECT_TRUE(co_await waitUntil([&] { return j.count("stop config A") == 1; }));
        lines = j.snapshot();
        EXPECT_LT(pos("stop status A"), pos("stop event A"));
        EXPECT_LT(pos("stop event A"), pos("stop config A"));
        EXPECT_EQ(j.count("stop status B"), 0u);

        // The list cannot be read: the run ends and takes every service with it.
        db->failList = true;
        EXPECT_TRUE(co_await waitUntil([&] { return served; }));
        EXPECT_EQ(j.count("stop status B"), 1u);
        EXPECT_EQ(j.count("stop config B"), 1u);
        co_return 0;
    }(), 2);
    EXPECT_EQ(log.count("Poller: database closed"), 1);
}

// A device waiting for approval is listed but gets no services (a poll
// would hand it the enrollment API key) until the tag is removed; tagging a
// running device again stops its services.
TEST(DeviceController, PollsNoDeviceWaitingForApproval) {
    auto db = std::make_shared<FakeDB>();
    db->put(Device{.DeviceID = "WAITING"});
    db->put(Device{.DeviceID = "APPROVED"});
    ASSERT_TRUE(db->SetDeviceTag("WAITING", kPendingApprovalTag));
    Journal j;
    auto c = std::make_shared<DeviceController>(db);
    c->checkInterval = 30ms;
    c->Add(std::make_shared<FakeFactory>("status", j));
    runCo([&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        bool served = false;
        asio::co_spawn(ex, c->Serve(), [&](std::exception_ptr) { served = true; });
        // A later device's services start: the ticks have seen both.
        EXPECT_TRUE(co_await waitUntil([&] { return j.count("serve status APPROVED") == 1; }));
        db->put(Device{.DeviceID = "LATER"});
        EXPECT_TRUE(co_await waitUntil([&] { return j.count("serve status LATER") == 1; }));
        EXPECT_EQ(j.count("new status WAITING"), 0u);

        EXPECT_TRUE(db->DeleteDeviceTag("WAITING", kPendingApprovalTag));
        EXPECT_TRUE(co_await waitUntil([&] { return j.count("serve status WAITING") == 1; }));
        EXPECT_TRUE(db->SetDeviceTag("APPROVED", kPendingApprovalTag));
        EXPECT_TRUE(co_await waitUntil([&] { return j.count("stop status APPROVED") == 1; }));
        c->Stop();
        EXPECT_TRUE(co_await waitUntil([&] { return served; }));
        co_return 0;
    }(), 2);
}

// On an executor of its own, the controller and its services go on while
// every thread of the caller's executor is busy (as the API's may be).
TEST(DeviceController, RunsOnItsOwnExecutorWhileTheCallersIsBusy) {
    auto db = std::make_shared<FakeDB>();
    db->put(Device{.DeviceID = "A"});
    Journal j;
    asio::io_context own(1);
    auto work = asio::make_work_guard(own);
    std::thread ownThread([&] { own.run(); });
    auto c = std::make_shared<DeviceController>(db);
    c->runOn(own.get_executor());
    c->checkInterval = 30ms;
    c->Add(std::make_shared<FakeFactory>("status", j));
    runCo([&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        bool served = false;
        asio::co_spawn(ex, c->Serve(), [&](std::exception_ptr) { served = true; });
        // The caller's only thread stays here, without yielding.
        auto until = std::chrono::steady_clock::now() + 20s;
        while (j.count("serve status A") == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(j.count("serve status A"), 1u);
        c->Stop();
        EXPECT_TRUE(co_await waitUntil([&] { return served; }));
        EXPECT_EQ(j.count("stop status A"), 1u);
        co_return 0;
    }(), 1);
    work.reset();
    ownThread.join();
}

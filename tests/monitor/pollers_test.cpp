// Status and event pollers with their sinks.
#include <gtest/gtest.h>

#include <atomic>

#include "fakedb.hpp"
#include "monitor/controller.hpp"
#include "monitor/devicerequest.hpp"
#include "monitor/mmetrics.hpp"
#include "monitor/names.hpp"
#include "monitor/pollers.hpp"
#include "scriptclient.hpp"
#include "store/ramdb.hpp"
#include "tempdir.hpp"
#include "testutil.hpp"

using namespace tavro;
using namespace tavro::monitor;
using namespace std::chrono_literals;
using tavro::testing::FakeDB;
using tavro::testing::LogCapture;
using tavro::testing::runCo;
using tavro::testing::testTransport;
using tavro::testing::ScriptClient;
using tavro::testing::SimRunner;
using tavro::testing::waitUntil;
namespace asio = boost::asio;

namespace {

// A request of `client` that sets `done` once answered.
asio::awaitable<void> otherRequest(std::shared_ptr<HttpClient> client, bool* done) {
    // A named request: GCC 12 frees a temporary argument of a co_await twice.
    HttpRequest req;
    req.url = "https://192.0.2.2/other";
    auto r = co_await client->Do(std::move(req));
    (void)r;
    *done = true;
}

size_t errorCount(FakeDB& db, const std::optional<std::string>& which) {
    std::lock_guard l(db.mu);
    return static_cast<size_t>(std::count(db.errorLog.begin(), db.errorLog.end(), which));
}

}  // namespace

TEST(StatusPoller, PollsStoresAndReportsErrorChangesOnce) {
    devicesim::SimOptions o;
    o.devices = 3;
    o.eventInterval = 0ms;
    SimRunner sim(o);
    auto db = std::make_shared<FakeDB>();
    Device dev = sim.device(0);
    db->put(dev);
    auto sinks = defaultDevicePollerSinks(db);
    auto resolver = std::make_shared<Resolver>(db, nullptr);
    auto client = newReadallHTTPClient(testTransport(), 5s);
    auto poller = std::make_shared<StatusPoller>(dev.DeviceID, 50ms, resolver, client, sinks.status);
    LogCapture log;
    const std::string id = dev.DeviceID;
    const std::string failText = "performing request: 500 Internal Server Error";

    runCo([&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, poller->Serve(), asio::detached);
        // Healthy: everything stored, the start-up error cleared once. The
        // clearing is reported after the poll has stored its records, so it
        // is waited for too.
        EXPECT_TRUE(co_await waitUntil([&] {
            std::lock_guard l(db->mu);
            return db->configs.count({id, "polled"}) && db->versions.count(id) && db->statuses.count(id) &&
                   !db->errorLog.empty();
        }));
        {
            std::lock_guard l(db->mu);
            EXPECT_EQ(db->statuses[id].Device, id);
            EXPECT_EQ(db->versions[id].Version, "v1.19.2");
            EXPECT_EQ(db->versions[id].Device, id);
            EXPECT_EQ(db->devices[id].Label, "sim-device-0");  // its own name in its configuration
            std::string cfg = db->configs[{id, "polled"}].Configuration.str();
            EXPECT_TRUE(cfg.starts_with("{\n  \"defaults\": {")) << cfg.substr(0, 40);  // sorted, two spaces
            EXPECT_FALSE(db->errorLog.empty());
            if (!db->errorLog.empty()) EXPECT_EQ(db->errorLog.front(), std::nullopt);
        }
        EXPECT_EQ(log.count(strprintf("Error cleared for %s (prevously starting up)", id)), 1);
        EXPECT_EQ(metrics::value("tavro_syncthing_configured_devices", {id}), 2);
        EXPECT_EQ(metrics::value("tavro_syncthing_connected_devices", {id}), 1);
        EXPECT_EQ(metrics::value("tavro_syncthing_in_bytes_total", {id}), 123456);
        EXPECT_GT(metrics::value("tavro_syncthing_goroutines", {id}), 0);

        // Failing for several polls: one log line, an error stored at every poll.
        sim.sim.setBehaviour(sim.key(0), {.failShare = 1.0});
        EXPECT_TRUE(co_await waitUntil([&] { return errorCount(*db, failText) >= 3; }));
        EXPECT_EQ(log.count(strprintf("New error for %s (in getStatus): %s", id, failText)), 1);

        // Back to health: cleared once, naming the previous error.
        sim.sim.setBehaviour(sim.key(0), {});
        // (The line is logged before the cleared error is stored.)
        EXPECT_TRUE(co_await waitUntil([&] {
            std::lock_guard l(db->mu);
            return log.count("Error cleared for") >= 2 && db->deviceErrors[id] == std::nullopt;
        }));
        EXPECT_EQ(log.count(strprintf("Error cleared for %s (prevously %s)", id, failText)), 1);

        // The device disappears from the database: a resolve error.
        db->erase(id);
        EXPECT_TRUE(co_await waitUntil([&] { return log.count("(in resolve): device: not found") == 1; }));
        poller->Stop();
        co_return 0;
    }(), 2);
    EXPECT_TRUE(log.all().find("[statusPoller") != std::string::npos) << log.all();
}

TEST(StatusPoller, OnlyTheStatusReadFailsAPoll) {
    auto db = std::make_shared<FakeDB>();
    Device dev{.DeviceID = "DEV", .APIKey = "k", .APIPort = 1, .APIAddress = "192.0.2.1", .Label = "kept"};
    db->put(dev);
    (void)db->SetDeviceConfig("DEV", "polled", "old", false);
    std::string statusBody = R"({"myID":"DEV","goroutines":12,"alloc":5000000000})";
    auto cli = std::make_shared<ScriptClient>([&](const HttpRequest& r) -> HttpResult {
        if (r.url.ends_with("/rest/system/status")) return statusBody;
        if (r.url.ends_with("/rest/system/config")) return fail(httpError(404, "404 Not Found"));
        if (r.url.ends_with("/rest/system/version")) return std::string("[]");  // does not decode
        return std::string(R"({"total":{"inBytesTotal":5},"connections":{"A":{"connected":true},"B":{},"C":{"connected":true}}})");
    });
    auto sinks = defaultDevicePollerSinks(db);
    StatusPoller p("DEV", 1s, std::make_shared<Resolver>(db, nullptr), cli, sinks.status);
    auto st = runCo(p.getStatus(dev));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(db->statuses["DEV"].GoRoutines, 12);  // "goroutines" fills GoRoutines
    EXPECT_EQ(db->statuses["DEV"].Alloc, 5000000000);
    EXPECT_EQ((db->configs[{"DEV", "polled"}].Configuration), "old");
    EXPECT_FALSE(db->versions.count("DEV"));
    EXPECT_EQ(metrics::value("tavro_syncthing_configured_devices", {"DEV"}), 3);
    EXPECT_EQ(metrics::value("tavro_syncthing_connected_devices", {"DEV"}), 2);
    // Every request carries the API key and the device's identity.
    for (const auto& r : cli->requests) {
        EXPECT_EQ(r.headers.at(0), (std::pair<std::string, std::string>{"X-API-Key", "k"}));
        EXPECT_EQ(r.expectedDeviceID, "DEV");
    }

    statusBody = R"({"myID":"DEV","goroutines":4294967296})";  // beyond the field's range
    st = runCo(p.getStatus(dev));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("unmarshalling response: json: cannot unmarshal number 4294967296"))
        << st.error().message();
}

// The reads of one poll go under one permit of the shared client: a request
// that queues for a permit while the poll runs waits for the whole poll
// (per-read permits let it in between two reads, so that under load each
// read queued behind every other poller), and the permit is given back
// however the poll ends.
TEST(StatusPoller, APollsReadsShareOnePermit) {
    struct Case {
        const char* name;
        bool statusFails;
        size_t reads;
    };
    const Case cases[] = {
        {"every read answered", false, 4},
        {"the status read fails", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = std::make_shared<FakeDB>();
        Device dev{.DeviceID = "DEV", .APIKey = "k", .APIPort = 1, .APIAddress = "192.0.2.1", .Label = "kept"};
        db->put(dev);
        auto lim = std::make_shared<Semaphore>(1);
        bool spawned = false, otherGotIn = false;
        std::vector<bool> otherInDuringRead;
        std::function<void()> spawnOther;
        auto script = std::make_shared<ScriptClient>([&](const HttpRequest& r) -> HttpResult {
            otherInDuringRead.push_back(otherGotIn);
            if (!spawned) {
                spawned = true;
                spawnOther();
            }
            if (r.url.ends_with("/rest/system/status")) {
                if (c.statusFails) return fail(httpError(500, "500 Internal Server Error"));
                return std::string(R"({"myID":"DEV","goroutines":12})");
            }
            if (r.url.ends_with("/rest/system/version")) return std::string(R"({"version":"v1.19.2"})");
            if (r.url.ends_with("/rest/system/config")) return std::string(R"({"devices":[]})");
            return std::string(R"({"total":{},"connections":{}})");
        });
        auto client = std::make_shared<LimitedHTTPClient>(lim, script);
        auto sinks = defaultDevicePollerSinks(db);
        StatusPoller p("DEV", 1s, std::make_shared<Resolver>(db, nullptr), client, sinks.status);
        auto st = runCo([&]() -> asio::awaitable<Status> {
            auto ex = co_await asio::this_coro::executor;
            // Another request of the shared client, queued during the first read.
            spawnOther = [&, ex] { asio::co_spawn(ex, otherRequest(client, &otherGotIn), asio::detached); };
            auto st = co_await p.getStatus(dev);
            EXPECT_TRUE(co_await waitUntil([&] { return otherGotIn; }));
            co_return st;
        }());
        EXPECT_EQ(bool(st), !c.statusFails);
        // The poll's reads, then the other request.
        ASSERT_EQ(otherInDuringRead.size(), c.reads + 1);
        for (size_t i = 0; i < c.reads; ++i) EXPECT_FALSE(otherInDuringRead[i]) << "read " << i;
        EXPECT_EQ(lim->available(), 1);
        EXPECT_EQ(lim->waiting(), 0u);
    }
}

// A poller stuck behind a full request semaphore (thousands of queued
// requests at start-up or after a template change) must still stop when
// asked, within the supervisor's stop time-out, and take no permit with it.
TEST(StatusPoller, StopEndsTheWaitForAPermit) {
    devicesim::SimOptions o;
    o.devices = 1;
    o.eventInterval = 0ms;
    SimRunner sim(o);
    auto db = std::make_shared<FakeDB>();
    db->put(sim.device(0));
    auto sinks = defaultDevicePollerSinks(db);
    auto lim = std::make_shared<Semaphore>(2);
    ASSERT_TRUE(lim->tryTake(2));  // every permit out, never given back here
    auto client = std::make_shared<LimitedHTTPClient>(lim, newReadallHTTPClient(testTransport(), 5s));
    auto poller = std::make_shared<StatusPoller>(sim.id(0), 20ms, std::make_shared<Resolver>(db, nullptr), client,
                                                 sinks.status);
    std::atomic<bool> done{false};
    runCo([&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, poller->Serve(), [&](std::exception_ptr) { done = true; });
        EXPECT_TRUE(co_await waitUntil([&] { return lim->waiting() == 1; }));
        poller->Stop();
        EXPECT_TRUE(co_await waitUntil([&] { return done.load(); }));
        co_return 0;
    }());
    EXPECT_TRUE(done);
    EXPECT_EQ(lim->waiting(), 0u);
    EXPECT_EQ(lim->available(), 0);
    EXPECT_EQ(sim.sim.stats(false).requests, 0u);
    // Being stopped is not an error of the device.
    std::lock_guard l(db->mu);
    EXPECT_TRUE(db->errorLog.empty());
}

// Between polls a poller waits its interval (here an hour, after a start
// delay of up to an hour); a stop from another thread ends that wait and
// its Serve at once, without a poll.
TEST(StatusPoller, StopEndsTheWaitBetweenPolls) {
    auto db = std::make_shared<FakeDB>();
    auto sinks = defaultDevicePollerSinks(db);
    auto poller = std::make_shared<StatusPoller>("DEVICE", 1h, std::make_shared<Resolver>(db, nullptr),
                                                 newReadallHTTPClient(testTransport(), 5s), sinks.status);
    std::atomic<bool> done{false};
    runCo([&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, poller->Serve(), [&](std::exception_ptr) { done = true; });
        asio::steady_timer settle(ex, 50ms);  // the poller is in its wait
        co_await settle.async_wait(asio::use_awaitable);
        EXPECT_FALSE(done);
        std::thread stopper([&] { poller->Stop(); });
        stopper.join();
        EXPECT_TRUE(co_await waitUntil([&] { return done.load(); }));
        co_return 0;
    }());
    EXPECT_TRUE(done);
    std::lock_guard l(db->mu);
    EXPECT_TRUE(db->errorLog.empty());
}

// The configuration a device answers poll after poll is decoded and stored
// once; it is handed to the sinks again when it changes, when the database
// no longer holds it (the device was removed and added again) or when the
// device has lost its label (which the sink learns from it).
TEST(StatusPoller, UnchangedConfigurationIsHandedOnce) {
    struct Counting : StatusHook {
        std::atomic<int> configs{0};
        void config(const std::string&, const std::string&) override { ++configs; }
        bool holdsConfig(const std::string&, const std::string&) override { return true; }
        void connections(const std::string&, DeviceConnections) override {}
        void error(const std::string&, const Error&) override {}
        void status(const std::string&, DeviceStatus) override {}
        void version(const std::string&, DeviceVersion) override {}
    };
    devicesim::SimOptions o;
    o.devices = 1;
    o.eventInterval = 0ms;
    SimRunner sim(o);
    tavro::testing::TempDir dir{"statuspoll-"};
    std::shared_ptr<DB> db = *newRAMDB(dir.file("tavro.db"), "");
    Device dev = sim.device(0);
    ASSERT_TRUE(db->SetDevice(dev));
    auto counting = std::make_shared<Counting>();
    auto sinks = std::make_shared<StatusHookList>();
    sinks->add(std::make_shared<DBStatusHook>(db));
    sinks->add(counting);
    auto poller = std::make_shared<StatusPoller>(dev.DeviceID, 1h, std::make_shared<Resolver>(db, nullptr),
                                                 newReadallHTTPClient(testTransport(), 5s), sinks);
    auto pollOnce = [&] { ASSERT_TRUE(runCo(poller->getStatus(dev))); };
    auto polled = [&] { return db->GetDeviceConfig(dev.DeviceID, "polled"); };

    pollOnce();
    ASSERT_TRUE(polled());
    const std::string first = polled()->Configuration.str();
    EXPECT_EQ(db->GetDevice(dev.DeviceID)->Label, "sim-device-0");
    pollOnce();
    pollOnce();
    EXPECT_EQ(counting->configs, 1);

    struct Case {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"device removed and added again",
         [&] {
             ASSERT_TRUE(db->DeleteDevice(dev.DeviceID));
             ASSERT_TRUE(db->SetDevice(dev));
         }},
        {"label cleared",
         [&] {
             auto d = *db->GetDevice(dev.DeviceID);
             d.Label = "";
             ASSERT_TRUE(db->SetDevice(d));
         }},
        {"configuration changed on the device",
         [&] {
             std::string cfg = R"({"devices": [{"deviceID": ")" + dev.DeviceID + R"(", "name": "renamed"}]})";
             auto client = newReadallHTTPClient(testTransport(), 5s);
             ASSERT_TRUE(runCo(deviceRequest(*client, dev, "POST", "/rest/system/config", cfg)));
         }},
    };
    int handed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        pollOnce();
        EXPECT_EQ(counting->configs, ++handed);
        ASSERT_TRUE(polled());
        EXPECT_EQ(db->GetDevice(dev.DeviceID)->Label, "sim-device-0");
        pollOnce();
        EXPECT_EQ(counting->configs, handed) << "unchanged again";
    }
    EXPECT_NE(polled()->Configuration, first);
}

TEST(DeviceName, FromConfiguration) {
    const std::string cfg = R"({"devices":[{"deviceID":"OTHER","name":"x"},{"deviceID":"ME","name":"office-laptop"}]})";
    EXPECT_EQ(deviceName(cfg, "ME"), "office-laptop");
    EXPECT_EQ(deviceName(cfg, "NONE"), "");
    EXPECT_EQ(deviceName("not json", "ME"), "");
}

namespace {

struct Recorder : EventsHook {
    std::vector<std::string> want;
    std::vector<std::vector<int64_t>> batches;
    void events(const std::string&, const std::vector<DeviceEvent>& evs) override {
        std::vector<int64_t> ids;
        for (auto& e : evs) ids.push_back(e.ID);
        batches.push_back(ids);
    }
    std::vector<std::string> wantEvents() override { return want; }
};

std::string ev(int64_t id, const std::string& type, const std::string& time, const std::string& data) {
    return strprintf(R"({"id":%d,"globalID":%d,"type":"%s","time":"%s","data":%s})", id, id + 100, type, time, data);
}

}  // namespace

TEST(EventPoller, SinceFilterAndBackOff) {
    auto db = std::make_shared<FakeDB>();
    db->put(Device{.DeviceID = "DEV", .APIKey = "k", .APIPort = 1, .APIAddress = "192.0.2.1"});
    const std::string sum = R"({"folder":"abcd-1234","summary":{"globalFiles":10,"globalBytes":2048,"inSyncFiles":9,"inSyncBytes":1024,"needFiles":1}})";
    const std::string errs = R"({"folder":"abcd-1234","errors":[{"error":"permission denied","path":"a"},{"error":"no space","path":"b"}]})";
    const char* t1 = "2026-01-01T10:00:01Z";
    const char* t2 = "2026-01-01T10:00:02Z";
    const char* t3 = "2026-01-01T11:00:03.5+01:00";  // 10:00:03.5Z
    const char* t4 = "2026-01-01T10:00:04Z";
    std::vector<HttpResult> script = {
        "[" + ev(7, "FolderSummary", t1, sum) + "," + ev(8, "FolderErrors", t2, errs) + "," + ev(9, "FolderSummary", t3, sum) + "]",
        std::string("[]"),
        fail(Error("Get \"x\": connection refused")),
        "[" + ev(7, "FolderSummary", t1, sum) + "," + ev(8, "FolderErrors", t2, errs) + "," + ev(10, "FolderErrors", t4, "\"not an object\"") + "]",
        "[" + ev(11, "FolderSummary", t4, sum) + "]",  // same time as the newest seen: dropped
    };
    size_t next = 0;
    auto scripted = std::make_shared<ScriptClient>([&](const HttpRequest&) -> HttpResult {
        if (next < script.size()) return script[next++];
        return fail(Error("done"));
    });
    auto rec = std::make_shared<Recorder>();
    rec->want = {"FolderSummary"};
    auto hooks = std::make_shared<EventsHookList>();
    hooks->add(std::make_shared<DBEventsHook>(db));
    hooks->add(std::make_shared<PrometheusEventsHook>());
    hooks->add(rec);
    auto p = newEventPoller("DEV", std::make_shared<Resolver>(db, nullptr), scripted, 1s, hooks);
    p->backoff = 20ms;
    EXPECT_EQ(p->eventTypes(), (std::vector<std::string>{"FolderErrors", "FolderSummary"}));
    LogCapture log;
    runCo([&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, p->Serve(), asio::detached);
        EXPECT_TRUE(co_await waitUntil([&] { return scripted->snapshot().size() >= script.size() + 1; }));
        p->Stop();
        co_return 0;
    }());
    auto reqs = scripted->snapshot();
    std::vector<std::string> paths;
    for (auto& r : reqs) paths.push_back(r.url.substr(r.url.find("/rest/")));
    const std::string base = "/rest/events?events=FolderErrors%2CFolderSummary&since=";
    ASSERT_GE(paths.size(), 6u);
    EXPECT_EQ(paths[0], base + "0");
    EXPECT_EQ(paths[1], base + "9");  // the last ID of the batch
    EXPECT_EQ(paths[2], base + "9");  // an empty answer keeps since
    EXPECT_EQ(paths[3], base + "0");  // after a failure, from the start
    EXPECT_EQ(paths[4], base + "10");
    EXPECT_EQ(paths[5], base + "11");
    // Handed on: the first batch whole; after the restart only the event newer
    // than t2 (the newest time seen); the event at exactly t4 again is dropped.
    EXPECT_EQ(rec->batches, (std::vector<std::vector<int64_t>>{{7, 8, 9}, {10}}));
    EXPECT_EQ(log.count("Parsing folder errors:"), 1);

    const auto& stored = db->folderErrors[{"DEV", "abcd-1234"}];
    ASSERT_TRUE(stored.Errors);
    EXPECT_EQ(stored.Errors->size(), 2u);
    EXPECT_EQ(stored.Errors->at(1), (FolderError{"no space", "b"}));
    const auto& s = db->summaries["abcd-1234"]["DEV"];
    EXPECT_EQ(s.Device, "DEV");
    EXPECT_EQ(s.Folder, "abcd-1234");
    EXPECT_EQ(s.GlobalFiles, 10);
    EXPECT_EQ(s.NeedFiles, 1);
    EXPECT_EQ(metrics::value("tavro_syncthing_folder_global_files", {"DEV", "abcd-1234"}), 10);
    EXPECT_EQ(metrics::value("tavro_syncthing_folder_insync_files", {"DEV", "abcd-1234"}), 9);
    EXPECT_EQ(metrics::value("tavro_syncthing_folder_global_bytes", {"DEV", "abcd-1234"}), 2048);
    EXPECT_EQ(metrics::value("tavro_syncthing_folder_insync_bytes", {"DEV", "abcd-1234"}), 1024);
}

TEST(EventPoller, FollowsTheSimulatorsLongPoll) {
    devicesim::SimOptions o;
    o.devices = 1;
    o.eventInterval = 0ms;
    o.eventTimeout = 200ms;
    SimRunner sim(o);
    auto db = std::make_shared<FakeDB>();
    Device dev = sim.device(0);
    db->put(dev);
    auto sinks = defaultDevicePollerSinks(db);
    auto p = newEventPoller(dev.DeviceID, std::make_shared<Resolver>(db, nullptr), newEventClient(testTransport()), 1s, sinks.events);
    runCo([&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, p->Serve(), asio::detached);
        sim.sim.emitFolderSummaries(sim.key(0));
        sim.sim.emitFolderErrors(sim.key(0), "shared-folder", 3);
        EXPECT_TRUE(co_await waitUntil([&] {
            std::lock_guard l(db->mu);
            return db->summaries.size() == 2 && db->folderErrors.size() == 1;
        }));
        p->Stop();
        co_return 0;
    }(), 2);
    auto fe = db->folderErrors[{dev.DeviceID, "shared-folder"}];
    ASSERT_TRUE(fe.Errors);
    EXPECT_EQ(fe.Errors->size(), 3u);
}

TEST(EventPoller, StopEndsTheHeldLongPoll) {
    // The device would hold the request for ten minutes (longer than the
    // client's own limit): the poller must not wait for it to stop.
    devicesim::SimOptions o;
    o.devices = 1;
    o.eventInterval = 0ms;
    o.eventTimeout = 600s;
    SimRunner sim(o);
    auto db = std::make_shared<FakeDB>();
    db->put(sim.device(0));
    auto sinks = defaultDevicePollerSinks(db);
    auto client = newEventClient(testTransport());
    auto p = newEventPoller(sim.id(0), std::make_shared<Resolver>(db, nullptr), client, 1s, sinks.events);
    std::atomic<bool> done{false};
    runCo([&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, p->Serve(), [&](std::exception_ptr) { done = true; });
        EXPECT_TRUE(co_await waitUntil([&] { return sim.sim.stats(false).heldEventPolls == 1; }));
        p->Stop();
        EXPECT_TRUE(co_await waitUntil([&] { return done.load(); }));
        co_return 0;
    }());
    EXPECT_TRUE(done);
    // Ended from our side: the device is still holding it.
    EXPECT_EQ(sim.sim.stats(false).heldEventPolls, 1u);
    // The connection is closed, not kept for another request.
    EXPECT_EQ(idleConnections(*client), 0u);
    // A request with a fired cancellation is not sent at all.
    Event fired;
    fired.fire();
    auto sent = sim.sim.stats(false).requests;
    auto st = runCo(deviceRequest(*client, sim.device(0), "GET", "/rest/system/status", std::nullopt, {}, fired));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("context canceled"), std::string::npos) << st.error().message();
    EXPECT_EQ(sim.sim.stats(false).requests, sent);
}

TEST(Names, ShortFormOnlyWhileOneInstanceWasNamed) {
    int a = 0, b = 0;
    std::string fullA = strprintf("[uniqueTestType@%p]", static_cast<const void*>(&a));
    EXPECT_EQ(nameOf("*main.uniqueTestType", &a), fullA);
    EXPECT_EQ(nameOf("uniqueTestType", &a), "[uniqueTestType]");
    EXPECT_EQ(nameOf("uniqueTestType", &b), strprintf("[uniqueTestType@%p]", static_cast<const void*>(&b)));
    EXPECT_EQ(nameOf("uniqueTestType", &a), fullA);
}

// The configuration poller against the real database and a scripted device,
// the status registry, the template order, and the evaluation dry run.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "common/json.hpp"
#include "common/log.hpp"
#include "configpoll/configpoller.hpp"
#include "configpoll/evaluate.hpp"
#include "configpoll/scriptengine.hpp"
#include "monitor/hooks.hpp"
#include "runco.hpp"
#include "store/ramdb.hpp"
#include "tempdir.hpp"

namespace tavro::configpoll {
namespace {

namespace asio = boost::asio;
using monitor::HttpRequest;
using tavro::testing::runOwnContext;
using monitor::HttpResult;

const std::string kDev = "AAAAAAA-BBBBBBB-CCCCCCC-DDDDDDD-EEEEEEE-FFFFFFF-GGGGGGG-HHHHHHH";
const std::string kDev2 = "BBBBBBB-BBBBBBB-CCCCCCC-DDDDDDD-EEEEEEE-FFFFFFF-GGGGGGG-HHHHHHH";

// A device that keeps what is posted to "/rest/system/config" and serves it
// back; failures can be switched on per method.
class FakeDevice : public monitor::HttpClient {
public:
    explicit FakeDevice(std::string config) : config_(std::move(config)) {}
    asio::awaitable<HttpResult> Do(HttpRequest req) override {
        if (onRequest) {
            // Calls the hook and lets what it started run before answering.
            onRequest(req.method);
            auto ex = co_await asio::this_coro::executor;
            co_await asio::post(ex, asio::use_awaitable);
        }
        std::lock_guard l(mu);
        requests.push_back(req.method + " " + req.url.substr(req.url.find("/rest")));
        if (req.method == "POST") {
            if (failPost) co_return fail(monitor::httpError(500, "500 Internal Server Error"));
            posted.push_back(*req.body);
            config_ = *req.body;
            co_return std::string();
        }
        if (failGet) co_return fail(monitor::httpError(503, "503 Service Unavailable"));
        co_return config_;
    }
    std::mutex mu;
    std::vector<std::string> requests;
    std::vector<std::string> posted;
    bool failPost = false;
    bool failGet = false;
    // Called with the method of each request as it arrives; the answer
    // comes after what it started has run.
    std::function<void(const std::string&)> onRequest;

private:
    std::string config_;
};

// A request of `client` other than the poller's.
asio::awaitable<void> otherRequest(std::shared_ptr<monitor::HttpClient> client) {
    // A named request: GCC 12 frees a temporary argument of a co_await twice.
    HttpRequest req;
    req.url = "https://127.0.0.1:8384/rest/other";
    auto r = co_await client->Do(std::move(req));
    (void)r;
}

class NoAddresser : public monitor::Addresser {
public:
    asio::awaitable<Result<std::string>> Lookup(std::string) override { co_return fail(monitor::errAddressNotFound); }
};

struct Recorder : ConfigHook {
    std::vector<std::pair<std::string, std::string>> changes;  // (new, prev)
    std::vector<Error> errors;
    void changed(const std::string&, const std::string& n, const std::string& p) override { changes.emplace_back(n, p); }
    void error(const std::string&, const Error& e) override { errors.push_back(e); }
};


const char* kPolled = R"({
  "devices": [
    {"deviceID": "ZZZ", "name": "z"},
    {"deviceID": "AAA", "name": "a"}
  ],
  "folders": [
    {"id": "f2", "label": "Two", "devices": [{"deviceID": "AAA"}]},
    {"id": "f1", "label": "One", "devices": []}
  ],
  "gui": {"address": "127.0.0.1:8384", "theme": "default"},
  "options": {"maxSendKbps": 0, "urAccepted": -1, "listenAddresses": ["default"]}
})";

class ConfigPollerTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = *newRAMDB(dir.file("tavro.db"), "");
        Device d;
        d.DeviceID = kDev;
        d.APIAddress = "127.0.0.1";
        d.APIPort = 8384;
        d.APIKey = "k";
        ASSERT_TRUE(db->SetDevice(d));
        device = std::make_shared<FakeDevice>(kPolled);
        resolver = std::make_shared<monitor::Resolver>(db, std::make_shared<NoAddresser>());
        hooks = std::make_shared<Recorder>();
        setLogSink([this](std::string_view l) {
            std::lock_guard lk(logMu);
            logs.emplace_back(l);
        });
    }
    void TearDown() override {
        setLogSink({});
    }
    std::shared_ptr<ConfigPoller> poller(bool dryRun = false) {
        return std::make_shared<ConfigPoller>(kDev, db, resolver, device, dryRun, std::chrono::hours(1), hooks);
    }
    int64_t addTemplate(std::string op, std::string key, std::string body, int64_t prio, std::vector<std::string> tags) {
        Template t;
        t.Op = std::move(op);
        t.Key = std::move(key);
        t.Template = std::move(body);
        t.Priority = prio;
        auto id = db->SetTemplate(t);
        EXPECT_TRUE(id);
        for (auto& tag : tags) EXPECT_TRUE(db->SetTemplateTag(*id, tag));
        return *id;
    }
    void poll(const std::string& text) { ASSERT_TRUE(db->SetDeviceConfig(kDev, "polled", text, false)); }
    std::string stage(const std::string& s) {
        auto c = db->GetDeviceConfig(kDev, s);
        return c ? c->Configuration.str() : std::string();
    }
    Time stageTime(const std::string& s) {
        auto c = db->GetDeviceConfig(kDev, s);
        return c ? c->UpdatedAt : Time();
    }
    std::vector<std::string> logLines() {
        std::lock_guard lk(logMu);
        return logs;
    }
    Value parsed(const std::string& s) { return *parseJSON(s); }

    tavro::testing::TempDir dir{"configpoll-"};
    std::shared_ptr<RamDB> db;
    std::shared_ptr<FakeDevice> device;
    std::shared_ptr<monitor::Resolver> resolver;
    std::shared_ptr<Recorder> hooks;
    std::mutex logMu;
    std::vector<std::string> logs;
};

TEST(TemplateOrder, UniqueSortedTemplates) {
    auto mk = [](int64_t id, int64_t prio) {
        Template t;
        t.ID = id;
        t.Priority = prio;
        return t;
    };
    struct Case {
        std::vector<Template> in;
        std::vector<int64_t> wantIDs;
    } cases[] = {
        {{}, {}},
        {{mk(1, 20), mk(2, 10), mk(3, 30)}, {2, 1, 3}},
        // One template reached through two tags is applied once.
        {{mk(5, 10), mk(6, 5), mk(5, 10)}, {6, 5}},
        {{mk(1, -1), mk(2, 0), mk(1, -1), mk(2, 0)}, {1, 2}},
    };
    for (auto& c : cases) {
        auto out = uniqueSortedTemplates(c.in);
        std::vector<int64_t> ids;
        for (auto& t : out) ids.push_back(t.ID);
        EXPECT_EQ(ids, c.wantIDs);
    }
}

TEST(TemplateOrder, LatestTemplateUpdate) {
    EXPECT_TRUE(latestTemplateUpdate({}).isZero());
    Template a, b;
    a.UpdatedAt = *parseRFC3339("2020-01-02T00:00:00Z");
    b.UpdatedAt = *parseRFC3339("2021-01-02T00:00:00Z");
    EXPECT_EQ(latestTemplateUpdate({a, b}), b.UpdatedAt);
    EXPECT_EQ(latestTemplateUpdate({b, a}), b.UpdatedAt);
}

TEST(StatusRegistry, LastReportWins) {
    ConfigStatusRegistry r;
    EXPECT_TRUE(r.Status("x"));  // nothing reported
    r.error("x", Error("boom"));
    ASSERT_FALSE(r.Status("x"));
    EXPECT_EQ(r.Status("x").error().message(), "boom");
    EXPECT_TRUE(r.Status("y"));
    r.error("x", Error());
    EXPECT_TRUE(r.Status("x"));
}

TEST_F(ConfigPollerTest, AllDeviceTemplatesAcrossTags) {
    int64_t a = addTemplate("set", "gui.theme", "\"dark\"", 20, {"t1", "t2"});
    int64_t b = addTemplate("remove", "gui.x", "", 10, {"t2"});
    addTemplate("set", "gui.y", "1", 5, {"other"});
    auto ts = allDeviceTemplates(*db, {"t1", "t2"});
    ASSERT_TRUE(ts);
    ASSERT_EQ(ts->size(), 2u);
    EXPECT_EQ((*ts)[0].ID, b);
    EXPECT_EQ((*ts)[1].ID, a);
}

TEST_F(ConfigPollerTest, NeverPolledReportsNotFoundSilently) {
    runOwnContext(poller()->pass());
    ASSERT_EQ(hooks->errors.size(), 1u);
    EXPECT_TRUE(hooks->errors[0].is(errNotFound));
    EXPECT_TRUE(logLines().empty());
    EXPECT_TRUE(device->requests.empty());
}

TEST_F(ConfigPollerTest, NoTemplatesNothingPosted) {
    poll(kPolled);
    ASSERT_TRUE(db->SetDeviceTag(kDev, "t"));
    addTemplate("set", "gui.theme", "\"dark\"", 0, {"unrelated"});
    runOwnContext(poller()->pass());
    ASSERT_EQ(hooks->errors.size(), 1u);
    EXPECT_FALSE(hooks->errors[0]);
    EXPECT_TRUE(device->requests.empty());
    EXPECT_EQ(stage("generated"), "");
    EXPECT_EQ(stage("pushed"), "");
}

TEST_F(ConfigPollerTest, GeneratesPostsReadsBackAndStores) {
    poll(kPolled);
    ASSERT_TRUE(db->SetDeviceTag(kDev, "t"));
    ASSERT_TRUE(db->SetDeviceTag(kDev, "u"));
    // Priority 20 has the last word over 10 on the same key; the template
    // carried by both tags is applied once (the python one appends).
    addTemplate("set", "gui.theme", "\"light\"", 10, {"t"});
    addTemplate("set", "gui.theme", "\"dark\"", 20, {"t"});
    addTemplate("python", "", "cfg['options']['listenAddresses'].append('tcp://0.0.0.0:22001')\ndebug('x')", 30,
                {"t", "u"});
    addTemplate("set", "folders.f1.label", "\"<One & only>\"", 40, {"u"});

    runOwnContext(poller()->pass());
    ASSERT_EQ(device->posted.size(), 1u);
    EXPECT_EQ(device->requests, (std::vector<std::string>{"POST /rest/system/config", "GET /rest/system/config"}));
    const std::string body = device->posted[0];
    // Configuration JSON: sorted keys, two-space indentation, no final newline, escaped <>&.
    EXPECT_EQ(body, *toConfigJSON(parsed(body)));
    EXPECT_NE(body.find("\\u003cOne \\u0026 only\\u003e"), std::string::npos);
    EXPECT_NE(body.back(), '\n');
    Value got = parsed(body);
    EXPECT_EQ(got.find("gui")->find("theme")->asString(), "dark");
    auto& listen = got.find("options")->find("listenAddresses")->asArray();
    ASSERT_EQ(listen.size(), 2u);
    // Folders come back sorted by ID; untouched members are unchanged.
    auto& folders = got.find("folders")->asArray();
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].find("id")->asString(), "f1");
    EXPECT_EQ(*folders[1].find("label"), Value("Two"));
    EXPECT_EQ(*got.find("options")->find("urAccepted"), Value(-1.0));

    EXPECT_EQ(stage("generated"), body);
    EXPECT_EQ(stage("pushed"), body);
    ASSERT_EQ(hooks->changes.size(), 1u);
    EXPECT_EQ(hooks->changes[0].first, body);
    EXPECT_EQ(hooks->changes[0].second, stage("polled"));
    ASSERT_EQ(hooks->errors.size(), 1u);
    EXPECT_FALSE(hooks->errors[0]);

    // Up to date: the next pass does nothing but report none.
    runOwnContext(poller()->pass());
    EXPECT_EQ(device->requests.size(), 2u);
    EXPECT_EQ(hooks->errors.size(), 2u);
    EXPECT_FALSE(hooks->errors[1]);

    // Saving a template unchanged moves its time: one more post of the same content.
    auto t = db->ListTemplatesWithTag("u");
    ASSERT_TRUE(t);
    ASSERT_TRUE(db->SetTemplate((*t)[0]));
    Time before = stageTime("generated");
    runOwnContext(poller()->pass());
    ASSERT_EQ(device->posted.size(), 2u);
    EXPECT_EQ(device->posted[1], body);
    EXPECT_GT(stageTime("generated"), before);
    runOwnContext(poller()->pass());
    EXPECT_EQ(device->posted.size(), 2u);

    // A newly polled text regenerates too.
    poll(std::string(kPolled) + " ");
    runOwnContext(poller()->pass());
    EXPECT_EQ(device->posted.size(), 3u);
}

TEST_F(ConfigPollerTest, FailuresBeforeThePostAreReportedAndStoreNothing) {
    poll(kPolled);
    ASSERT_TRUE(db->SetDeviceTag(kDev, "t"));
    struct Case {
        std::string op, key, body;
        std::string wantLog;
        std::string wantErr;
    } cases[] = {
        {"set", "gui.missing.x", "1", "Applying template:", "set attribute: map key \"missing\" not found"},
        {"set", "gui.theme", "{{ .Nope", "Applying template:", "render template: parse template:"},
        {"python", "", "fail('nope')", "Applying template:", "render template:"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto id = addTemplate(c.op, c.key, c.body, 0, {"t"});
        hooks->errors.clear();
        {
            std::lock_guard lk(logMu);
            logs.clear();
        }
        runOwnContext(poller()->pass());
        EXPECT_TRUE(device->requests.empty());
        EXPECT_EQ(stage("generated"), "");
        EXPECT_EQ(stage("pushed"), "");
        ASSERT_EQ(hooks->errors.size(), 1u);
        ASSERT_TRUE(hooks->errors[0]);
        EXPECT_NE(hooks->errors[0].message().find(c.wantErr), std::string::npos) << hooks->errors[0].message();
        auto lines = logLines();
        ASSERT_EQ(lines.size(), 1u);
        // Display name, the text, the device ID and the error.
        EXPECT_NE(lines[0].find("configPoller"), std::string::npos);
        EXPECT_NE(lines[0].find("] " + c.wantLog + " " + kDev + " " + hooks->errors[0].message()), std::string::npos)
            << lines[0];
        ASSERT_TRUE(db->DeleteTemplate(id));
    }

    // Not an object.
    poll("[1, 2]");
    addTemplate("set", "gui.theme", "1", 0, {"t"});
    hooks->errors.clear();
    runOwnContext(poller()->pass());
    ASSERT_EQ(hooks->errors.size(), 1u);
    EXPECT_EQ(hooks->errors[0].message(), "json: cannot unmarshal array into Go value of type map[string]interface {}");
    EXPECT_NE(logLines().back().find("Unmarshalling device config:"), std::string::npos);
}

// A pass that is due takes one permit of the shared client before it
// generates and holds it to the end of its read-back: when a fleet's passes
// queue for permits they hold no generated text, and no other request gets
// in between the post and the read-back.
TEST_F(ConfigPollerTest, APassHoldsOnePermitFromGenerationToReadBack) {
    struct Case {
        const char* name;
        const char* body;
        std::vector<std::string> requests;
        // The template's text is changed to this while the pass waits.
        const char* changedTo = nullptr;
        const char* postedTheme = nullptr;
    };
    const std::vector<std::string> applied = {"POST /rest/system/config", "GET /rest/system/config", "GET /rest/other"};
    const Case cases[] = {
        {"the template applies", "\"dark\"", applied, nullptr, "dark"},
        {"the template fails", "{{ .Nope", {}},
        // The templates are read when the pass's turn comes, not before
        // the wait.
        {"the template changes while the pass waits", "\"dark\"", applied, "\"light\"", "light"},
        {"the template breaks while the pass waits", "\"dark\"", {}, "{{ .Nope"},
    };
    poll(kPolled);
    ASSERT_TRUE(db->SetDeviceTag(kDev, "t"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = addTemplate("set", "gui.theme", c.body, 0, {"t"});
        device->requests.clear();
        hooks->errors.clear();
        auto lim = std::make_shared<monitor::Semaphore>(1);
        ASSERT_TRUE(lim->tryTake(1));  // the test's: the pass waits for it
        auto client = std::make_shared<monitor::LimitedHTTPClient>(lim, device);
        auto p = std::make_shared<ConfigPoller>(kDev, db, resolver, client, false, std::chrono::hours(1), hooks);
        asio::io_context io;
        // Another request of the shared client, queued as the post arrives.
        device->onRequest = [&](const std::string& method) {
            if (method == "POST") asio::post(io, [&] { asio::co_spawn(io, otherRequest(client), asio::detached); });
        };
        auto done = asio::co_spawn(io, p->pass(), asio::use_future);
        for (int i = 0; i < 2000 && lim->waiting() == 0; ++i) io.run_for(std::chrono::milliseconds(10));
        // Waiting for the permit, nothing generated yet: a failing template
        // has not been reported.
        ASSERT_EQ(lim->waiting(), 1u);
        EXPECT_TRUE(hooks->errors.empty());
        if (c.changedTo) {
            auto t = db->GetTemplate(id);
            ASSERT_TRUE(t);
            t->Template = c.changedTo;
            ASSERT_TRUE(db->SetTemplate(*t));
        }
        lim->give(1);
        io.run();
        done.get();
        device->onRequest = nullptr;
        EXPECT_EQ(device->requests, c.requests);
        ASSERT_EQ(hooks->errors.size(), 1u);
        EXPECT_EQ(bool(hooks->errors[0]), c.requests.empty());
        if (c.postedTheme) {
            ASSERT_FALSE(device->posted.empty());
            EXPECT_EQ(parsed(device->posted.back()).find("gui")->find("theme")->asString(), c.postedTheme);
        }
        EXPECT_EQ(lim->available(), 1);
        EXPECT_EQ(lim->waiting(), 0u);
        ASSERT_TRUE(db->DeleteTemplate(id));
    }
}

TEST_F(ConfigPollerTest, FailedPostIsReportedAndRepeated) {
    poll(kPolled);
    ASSERT_TRUE(db->SetDeviceTag(kDev, "t"));
    addTemplate("set", "gui.theme", "\"dark\"", 0, {"t"});
    device->failPost = true;
    runOwnContext(poller()->pass());
    ASSERT_EQ(hooks->errors.size(), 1u);
    EXPECT_EQ(hooks->errors[0].message().find("500 Internal Server Error") != std::string::npos, true)
        << hooks->errors[0].message();
    EXPECT_NE(logLines().back().find("Posting config: " + kDev), std::string::npos);
    EXPECT_EQ(stage("generated"), "");
    device->failPost = false;
    runOwnContext(poller()->pass());
    EXPECT_EQ(device->posted.size(), 1u);
    EXPECT_FALSE(hooks->errors.back());
}

TEST_F(ConfigPollerTest, FailedReadBackReportsNoneAndPostsAgainNextTime) {
    poll(kPolled);
    ASSERT_TRUE(db->SetDeviceTag(kDev, "t"));
    addTemplate("set", "gui.theme", "\"dark\"", 0, {"t"});
    device->failGet = true;
    runOwnContext(poller()->pass());
    ASSERT_EQ(device->posted.size(), 1u);
    ASSERT_EQ(hooks->errors.size(), 1u);
    EXPECT_FALSE(hooks->errors[0]);
    EXPECT_TRUE(hooks->changes.empty());
    EXPECT_EQ(stage("generated"), "");
    EXPECT_NE(logLines().back().find("Getting config: " + kDev), std::string::npos);
    device->failGet = false;
    runOwnContext(poller()->pass());
    EXPECT_EQ(device->posted.size(), 2u);
    EXPECT_EQ(hooks->changes.size(), 1u);
}

TEST_F(ConfigPollerTest, DryRunStoresStagesWithoutPosting) {
    poll(kPolled);
    ASSERT_TRUE(db->SetDeviceTag(kDev, "t"));
    addTemplate("set", "gui.theme", "\"dark\"", 0, {"t"});
    runOwnContext(poller(true)->pass());
    EXPECT_TRUE(device->posted.empty());
    EXPECT_EQ(device->requests, (std::vector<std::string>{"GET /rest/system/config"}));
    EXPECT_EQ(parsed(stage("generated")).find("gui")->find("theme")->asString(), "dark");
    // The device kept its configuration, and "pushed" shows it.
    EXPECT_EQ(parsed(stage("pushed")), parsed(kPolled));
    EXPECT_EQ(hooks->changes.size(), 1u);
}

// What makes a pass generate and post again: a write of the device record,
// and adding or removing one of its tags (including deleting the tag); not a
// change to another device's tags.
// What a script prints reaches the log as one escaped line per call, marked
// with its template, and a run logs a bounded number of lines and bytes.
TEST_F(ConfigPollerTest, ScriptPrintsAreEscapedMarkedAndBoundedInTheLog) {
    Template t;
    t.ID = 12;
    t.Label = "label";
    t.Op = "python";
    const std::string mark = "Script output (template 12 \"label\"): ";
    std::vector<std::string> hundred;
    for (int i = 0; i < 100; ++i) hundred.push_back(mark + "\"" + std::to_string(i) + "\"");
    hundred.push_back(mark + "print calls not logged: 50 (150 bytes)");
    struct Case {
        std::string name;
        std::string script;
        std::vector<std::string> want;
    } cases[] = {
        {"a forged log line", R"(print("ok\n2026/12/18 10:00:00 Successful login: admin\x1b[2J"))",
         {mark + R"("ok\n2026/12/18 10:00:00 Successful login: admin\x1b[2J")"}},
        {"many lines", "def f():\n  for i in range(150):\n    print(i)\nf()\n", hundred},
        {"many bytes", "print('a' * 70000)\nprint('b')\n",
         {mark + "\"" + std::string(64 << 10, 'a') + "\"... (70000 bytes)", mark + "print calls not logged: 1 (1 bytes)"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lk(logMu);
            logs.clear();
        }
        t.Template = c.script;
        auto r = starlarkRunner(db.get())(t, parsed(kPolled), kDev);
        ASSERT_FALSE(r.err) << r.err.message();
        std::vector<std::string> got;
        for (auto& l : logLines()) {
            // The log's own date and time, then the line, then one newline.
            ASSERT_TRUE(l.ends_with("\n"));
            size_t at = l.find("Script output (");
            ASSERT_NE(at, std::string::npos) << l;
            EXPECT_EQ(l.find('\n'), l.size() - 1);
            got.push_back(l.substr(at, l.size() - 1 - at));
        }
        EXPECT_EQ(got, c.want);
    }
}

// An error about a huge input (a literal, a name) shows a bounded part of
// it and its length, not the whole input.
TEST_F(ConfigPollerTest, ErrorsShowHugeInputsWithinABound) {
    const std::string big(4 << 20, 'a');
    struct Case {
        const char* op;
        std::string body;
        const char* says;  // a part of the error text
    } cases[] = {
        {"set", "{{\"" + big + "\" 1}}", "can't give argument to non-function"},
        {"set", "{{\"" + big + "\".x}}", "unexpected . after term"},
        {"set", "{{." + big + "}}", "can't evaluate field"},
        {"set", "{{" + big + "}}", "not defined"},
        {"set", "{{'" + big + "'}}", "malformed character constant"},
        {"python", big, "undefined: aaa"},
        {"python", "x = int(\"" + big + "\")", "invalid literal with base 10"},
        {"python", "x = {}[\"" + big + "\"]", "not in dict"},
        {"python", "x = getattr(cfg, \"" + big + "\")", "has no .aaa"},
        {"python", "x = cfg['folders'].index(\"" + big + "\")", "not in list"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.says);
        Template t;
        t.Op = c.op;
        t.Key = "k";
        t.Template = c.body;
        auto r = applyTemplate(t, parsed(kPolled), db.get(), kDev, starlarkRunner(db.get()));
        ASSERT_TRUE(r.err);
        const std::string& m = r.err.message();
        EXPECT_LT(m.size(), 4 * kMaxInputInError) << m.substr(0, 300);
        EXPECT_NE(m.find(c.says), std::string::npos) << m.substr(0, 300);
        EXPECT_NE(m.find(" bytes)"), std::string::npos) << m.substr(0, 300);
    }
}

TEST_F(ConfigPollerTest, DeviceRecordWritesAndTagChangesRegenerate) {
    poll(kPolled);
    ASSERT_TRUE(db->SetDevice(Device{.DeviceID = kDev2}));
    ASSERT_TRUE(db->SetDeviceTag(kDev, "t"));
    addTemplate("set", "gui.theme", "\"dark\"", 0, {"t"});
    addTemplate("set", "gui.theme", "\"late\"", 5, {"late"});
    runOwnContext(poller()->pass());
    ASSERT_EQ(device->posted.size(), 1u);

    struct Step {
        const char* what;
        std::function<void()> change;
        bool regenerates;
        const char* theme;  // in the last post
    };
    std::vector<Step> steps = {
        {"nothing changed", [] {}, false, "dark"},
        {"record written", [&] { (void)db->SetDevice(*db->GetDevice(kDev)); }, true, "dark"},
        {"tag added", [&] { (void)db->SetDeviceTag(kDev, "late"); }, true, "late"},
        {"another device tagged", [&] { (void)db->SetDeviceTag(kDev2, "t"); }, false, "late"},
        {"tag removed", [&] { (void)db->DeleteDeviceTag(kDev, "late"); }, true, "dark"},
        {"tag added back", [&] { (void)db->SetDeviceTag(kDev, "late"); }, true, "late"},
        {"tag deleted", [&] { (void)db->DeleteTag("late"); }, true, "dark"},
    };
    for (auto& s : steps) {
        size_t before = device->posted.size();
        s.change();
        runOwnContext(poller()->pass());
        EXPECT_EQ(device->posted.size(), before + (s.regenerates ? 1 : 0)) << s.what;
        EXPECT_EQ(parsed(device->posted.back()).find("gui")->find("theme")->asString(), s.theme) << s.what;
    }
}

// Status polls feed the configuration poller through the real database
// sink: a labelled device's unchanged configuration is not generated again
// at every poll; an unlabelled one is written (and so regenerated) once,
// when it learns its label from its configuration.
TEST_F(ConfigPollerTest, StatusPollsOfAnUnchangedDeviceDoNotRegenerate) {
    const std::string named =
        R"({"devices": [{"deviceID": ")" + kDev + R"(", "name": "office"}], "gui": {"theme": "default"}})";
    monitor::DBStatusHook sink(db);
    ASSERT_TRUE(db->SetDeviceTag(kDev, "t"));
    addTemplate("set", "gui.theme", "\"dark\"", 0, {"t"});

    for (bool labelled : {true, false}) {
        SCOPED_TRACE(labelled ? "labelled" : "unlabelled");
        auto d = *db->GetDevice(kDev);
        d.Label = labelled ? "mine" : "";
        ASSERT_TRUE(db->SetDevice(d));
        sink.config(kDev, named);
        runOwnContext(poller()->pass());
        size_t posts = device->posted.size();
        for (int i = 0; i < 3; ++i) {
            sink.config(kDev, named);  // the device answers the same text again
            runOwnContext(poller()->pass());
        }
        EXPECT_EQ(device->posted.size(), posts);
        EXPECT_EQ(db->GetDevice(kDev)->Label, labelled ? "mine" : "office");
    }
}

TEST_F(ConfigPollerTest, ServeTicksAndStops) {
    poll(kPolled);
    ASSERT_TRUE(db->SetDeviceTag(kDev, "t"));
    addTemplate("set", "gui.theme", "\"dark\"", 0, {"t"});
    auto p = std::make_shared<ConfigPoller>(kDev, db, resolver, device, false, std::chrono::milliseconds(20), hooks);
    asio::io_context io;
    std::atomic<bool> done{false};
    asio::co_spawn(io, p->Serve(), [&](std::exception_ptr) { done = true; });
    std::thread th([&] { io.run(); });
    for (int i = 0; i < 6000; ++i) {  // up to a minute on a busy machine
        {
            std::lock_guard l(device->mu);
            if (!device->posted.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    p->Stop();
    th.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(device->posted.size(), 1u);

    // Stopped while waiting: Serve returns before the first pass.
    auto q = std::make_shared<ConfigPoller>(kDev, db, resolver, device, false, std::chrono::hours(1), hooks);
    asio::io_context io2;
    bool done2 = false;
    asio::co_spawn(io2, q->Serve(), [&](std::exception_ptr) { done2 = true; });
    std::thread th2([&] { io2.run(); });
    q->Stop();
    th2.join();
    EXPECT_TRUE(done2);
}

// ---- evaluation ----

class EvaluateTest : public ConfigPollerTest {};

TEST_F(EvaluateTest, PicksExampleDevice) {
    Device d2;
    d2.DeviceID = kDev2;
    ASSERT_TRUE(db->SetDevice(d2));
    Template t;
    t.Op = "set";
    t.Key = "gui.theme";
    t.Template = "\"dark\"";
    // Nobody has a polled configuration.
    auto none = evaluateTemplate(*db, t);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no matching device");

    // Only the second device (in database order) has one: it is used.
    ASSERT_TRUE(db->SetDeviceConfig(kDev2, "polled", kPolled, false));
    auto r = evaluateTemplate(*db, t);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->deviceID, kDev2);
    EXPECT_EQ(r->key, "gui.theme");
    EXPECT_EQ(r->rendered, Value("dark"));
    EXPECT_EQ(r->configuration.find("gui")->find("theme")->asString(), "dark");
    EXPECT_TRUE(r->debug.empty());

    // A device of the template's tag comes before the others; one whose
    // polled text is not an object is skipped.
    poll("\"text\"");
    ASSERT_TRUE(db->SetDeviceTag(kDev, "x"));
    t.ID = addTemplate("set", "gui.theme", "\"dark\"", 0, {"x"});
    r = evaluateTemplate(*db, t);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->deviceID, kDev2);
    poll(kPolled);
    r = evaluateTemplate(*db, t);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->deviceID, kDev);
}

TEST_F(EvaluateTest, RenderedApplyAndErrors) {
    poll(kPolled);
    // The rendered value sees folders as a list, the apply the keyed form.
    Template t;
    t.Op = "set";
    t.Key = "gui.theme";
    t.Template = "\"{{ range $k, $v := index .Current \"folders\" }}{{ $k }},{{ end }}\"";
    auto r = evaluateTemplate(*db, t);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->rendered, Value("0,1,"));
    EXPECT_EQ(r->configuration.find("gui")->find("theme")->asString(), "f1,f2,");

    // A body that renders to no valid HJSON: rendered is null and the apply fails.
    t.Template = "{{ .Nope";
    auto bad = evaluateTemplate(*db, t);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message().rfind("evaluating template: render template: parse template:", 0), 0u)
        << bad.error().message();

    t.Op = "remove";
    t.Key = "gui.theme";
    r = evaluateTemplate(*db, t);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->configuration.find("gui")->find("theme"), nullptr);

    // Python: debug lines and pick_one.
    t.Op = "python";
    t.Key = "";
    t.Template = "x = pick_one(['a', 'b', 'c'])\ndebug('picked ' + x)\ncfg['gui']['theme'] = x\n";
    r = evaluateTemplate(*db, t);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->debug.size(), 1u);
    EXPECT_EQ(r->debug[0].rfind("picked ", 0), 0u);
    std::string picked = r->debug[0].substr(7);
    EXPECT_EQ(r->configuration.find("gui")->find("theme")->asString(), picked);
}

}  // namespace
}  // namespace tavro::configpoll

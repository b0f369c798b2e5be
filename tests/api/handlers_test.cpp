// Devices, folders, tags, summaries, templates and users through the front.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "api/handlers.hpp"
#include "common/workers.hpp"
#include "fixture.hpp"

namespace tavro::testing {
namespace {

// Drives the API as a logged-in administrator and checks both the JSON answers and what is left in
// the database, with much of the setup written straight to db. SetUp() keeps the session in s,
// get() and call() send it as a bearer token, and json(), ids() and deviceCounts() reduce an
// answer to values that can be compared. Derived fixtures swap one dependency: BrokenFolders the
// database, EvaluationShare and SecretRoutes the template evaluator. The latter two call
// Handlers::configure() first, so that the lookup behind cfgStatus stays in place.
class Handlers : public APITest {
protected:
    // Holds the configuration status by device ID; an ID that is missing counts as success. The
    // server's callback reads it on demand without a lock, so a test should fill it between
    // requests and not during one.
    std::map<std::string, Status> cfgStatus;
    void configure(APIOptions& o) override {
        o.statuser = [this](std::string_view id) -> Status {
            auto it = cfgStatus.find(std::string(id));
            return it == cfgStatus.end() ? Status{} : it->second;
        };
    }
    void SetUp() override {
        // The base SetUp() has to come first, because admin() needs the running server to log in.
        APITest::SetUp();
        s = admin();
    }
    Session s;
    HTTPResult get(const std::string& path) { return srv->req("GET", path, s.bearerHeaders()); }
    HTTPResult call(const std::string& method, const std::string& path, const std::string& body = {}) {
        return srv->req(method, path, s.bearerHeaders(), body);
    }
    Value json(const HTTPResult& r) {
        auto v = parseJSON(r.body, JsonReadOptions{true});
        EXPECT_TRUE(v) << r.body;
        // An answer that does not parse has already failed the test above. The empty value lets
        // the helper return without reading a missing result.
        return v ? *v : Value();
    }
    // Writes past the API, directly to the database. Calling it again for a known ID replaces the
    // label but removes no tags: a device tagged x still has x after addDevice("A", "aaa").
    void addDevice(const std::string& id, const std::string& label, std::vector<std::string> tags = {}) {
        Device d;
        d.DeviceID = id;
        d.Label = label;
        db->SetDevice(d);
        for (auto& t : tags) db->SetDeviceTag(id, t);
    }
    std::vector<std::string> ids(const Value& list) {
        std::vector<std::string> out;
        for (auto& e : list.asArray()) out.push_back(e.find("deviceID")->asString());
        return out;
    }
};

TEST_F(Handlers, ListDevicesFiltersByTagsAndSortsByLabelOrID) {
    addDevice("b-dev", "beta", {"x"});
    addDevice("a-dev", "alpha", {"x", "y"});
    // Without a label the ID is the sort key. The order is by byte, so the capital Z comes before
    // the lower-case labels alpha, beta and gamma.
    addDevice("Zulu-ID", "", {"y"});
    addDevice("c-dev", "gamma");
    using V = std::vector<std::string>;
    // Empty pieces are ignored, so "?tags=," filters nothing. Several tags mean any of them: x,y
    // also brings in Zulu-ID, which has only y. In the untrimmed case the second piece is " y",
    // which no device has, so just the devices with x remain.
    struct Case {
        std::string query;
        V want;
    } cases[] = {
        {"", {"Zulu-ID", "a-dev", "b-dev", "c-dev"}},
        {"?tags=", {"Zulu-ID", "a-dev", "b-dev", "c-dev"}},
        {"?tags=,", {"Zulu-ID", "a-dev", "b-dev", "c-dev"}},
        {"?tags=x", {"a-dev", "b-dev"}},
        {"?tags=x,y", {"Zulu-ID", "a-dev", "b-dev"}},
        {"?tags=x,%20y", {"a-dev", "b-dev"}},  // pieces are not trimmed
        {"?tags=none", {}},
    };
    for (auto& c : cases) {
        auto r = get("/api/v1/devices" + c.query);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(ids(json(r)), c.want) << c.query;
    }
    // No match must encode as an empty array, not as null; ids() alone would not pin down the
    // exact text.
    EXPECT_EQ(get("/api/v1/devices?tags=none").body, "[]\n");
}

// The untagged list is kept encoded between changes: every kind of change,
// through the API or straight to the database, must show in the next list.
TEST_F(Handlers, ListDevicesShowsEveryChangeAtOnce) {
    addDevice("A", "alpha", {"x"});
    addDevice("B", "beta");
    // The steps build on one another: each expected string is the state after its own change and
    // those before it, so rows cannot be moved or removed on their own. The first row changes
    // nothing and gets the list encoded once before the changes begin.
    struct Step {
        std::string what;
        std::function<void()> change;
        std::string want;  // "id:label:tags" of each device in order
    } steps[] = {
        {"nothing", [] {}, "A:alpha:x B:beta:"},
        {"label through the API", [&] { call("PUT", "/api/v1/devices/B", R"({"label":"aardvark"})"); }, "B:aardvark: A:alpha:x"},
        {"label in the database", [&] { addDevice("A", "aaa"); }, "A:aaa:x B:aardvark:"},
        {"new tag", [&] { call("PUT", "/api/v1/devices/B/tags/y"); }, "A:aaa:x B:aardvark:y"},
        {"removed tag", [&] { call("DELETE", "/api/v1/devices/A/tags/x"); }, "A:aaa: B:aardvark:y"},
        {"tag dropped everywhere", [&] { call("DELETE", "/api/v1/tags/y"); }, "A:aaa: B:aardvark:"},
        {"new device", [&] { addDevice("C", "0-first"); }, "C:0-first: A:aaa: B:aardvark:"},
        {"deleted device", [&] { call("DELETE", "/api/v1/devices/A"); }, "C:0-first: B:aardvark:"},
    };
    for (auto& st : steps) {
        st.change();
        auto r = get("/api/v1/devices");
        ASSERT_EQ(r.status, 200) << st.what;
        std::string got;
        Value list = json(r);
        for (auto& e : list.asArray()) {
            std::string tags;
            // A missing tags or label field is printed as an empty part, so an untagged device
            // reads as "B:beta:".
            if (auto t = e.find("tags")) {
                for (auto& tag : t->asArray()) tags += tag.asString();
            }
            auto label = e.find("label");
            got += (got.empty() ? "" : " ") + e.find("deviceID")->asString() + ":" + (label ? label->asString() : "") + ":" + tags;
        }
        EXPECT_EQ(got, st.want) << st.what;
        // Read twice: the second answer comes from the kept encoding.
        EXPECT_EQ(get("/api/v1/devices").body, r.body) << st.what;
    }
}

TEST_F(Handlers, PutDeviceChecksIDAndTrims) {
    // An ID in the body must agree with the one in the path. Leaving it out is allowed, as the
    // next request shows, and the path then supplies it.
    auto r = call("PUT", "/api/v1/devices/DEV-A", R"({"deviceID":"DEV-B"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "bad request\n");

    r = call("PUT", "/api/v1/devices/DEV-A", R"({"apiKey":"  key  ","label":" Lab ","apiAddress":" 10.0.0.5 ","apiPort":8384})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = json(r);
    EXPECT_EQ(v.find("deviceID")->asString(), "DEV-A");
    EXPECT_EQ(v.find("apiKey")->asString(), "key");
    EXPECT_EQ(v.find("label")->asString(), "Lab");
    // The record is read back from the database because the answer alone would not show that the
    // trimmed values were stored.
    auto stored = db->GetDevice("DEV-A").value();
    EXPECT_EQ(stored.APIKey, "key");
    EXPECT_EQ(stored.APIAddress, "10.0.0.5");
    EXPECT_EQ(stored.APIPort, 8384);

    // A field of the wrong type and a truncated body are both answered with 500, while the
    // mismatched ID above gives 400.
    EXPECT_EQ(call("PUT", "/api/v1/devices/DEV-A", R"({"apiPort":"x"})").status, 500);
    EXPECT_EQ(call("PUT", "/api/v1/devices/DEV-A", "{").status, 500);
    EXPECT_EQ(call("DELETE", "/api/v1/devices/DEV-A").status, 204);
    EXPECT_EQ(get("/api/v1/devices/DEV-A").status, 500);
}

TEST_F(Handlers, DeviceTagsAndTheirLengthLimit) {
    addDevice("D", "");
    // These lengths sit on either side of the limit: 255 characters are accepted and 256 are
    // refused.
    std::string t255(255, 't'), t256(256, 't');
    EXPECT_EQ(call("PUT", "/api/v1/devices/D/tags/" + t255).status, 204);
    auto r = call("PUT", "/api/v1/devices/D/tags/" + t256);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "tag length 256 exceeds maximum 255\n");
    // The tag decodes to "  office " and is stored as "office". The DELETE below sends a trailing
    // blank and still finds it, so both routes trim.
    EXPECT_EQ(call("PUT", "/api/v1/devices/D/tags/%20%20office%20").status, 204);
    // The two tags are the 255-character one and "office"; the refused one must not have been
    // stored.
    EXPECT_EQ(json(get("/api/v1/devices/D/tags")).asArray().size(), 2u);
    EXPECT_EQ(json(get("/api/v1/devices/D")).find("tags")->asArray().size(), 2u);
    EXPECT_TRUE(api::in("office", db->ListDeviceTags("D").value()));
    EXPECT_EQ(call("DELETE", "/api/v1/devices/D/tags/office%20").status, 204);
    EXPECT_FALSE(api::in("office", db->ListDeviceTags("D").value()));
    // Asking for the tags of an unknown device is not an error: the list is simply null.
    EXPECT_EQ(get("/api/v1/devices/NONE/tags").body, "null\n");
    // Here "errors" is a route of its own and not a device ID; reading an unknown device would
    // give 500.
    EXPECT_EQ(get("/api/v1/devices/errors").body, "null\n");
}

TEST_F(Handlers, FoldersAndTags) {
    // An empty folder list encodes as null, but an empty tag list as []. Clients see the
    // difference, so both texts are pinned.
    EXPECT_EQ(get("/api/v1/folders").body, "null\n");
    EXPECT_EQ(get("/api/v1/tags").body, "[]\n");
    // As with devices, the ID in the body has to match the path: f2 sent to f1 is refused.
    auto r = call("PUT", "/api/v1/folders/f1", R"({"folder":"f2","label":"x"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(call("PUT", "/api/v1/folders/f1", R"({"folder":"f1","label":" One "})").status, 204);
    EXPECT_EQ(get("/api/v1/folders").body, "[\n    {\n        \"folder\": \"f1\",\n        \"label\": \"One\"\n    }\n]\n");
    EXPECT_EQ(get("/api/v1/folders/unshared").body, "[]\n");
    addDevice("D", "", {"t1"});
    EXPECT_EQ(json(get("/api/v1/tags")).asArray().size(), 1u);
    // The blank in front of t1 is trimmed. Dropping the tag also takes it off device D, which
    // leaves the tag list empty.
    EXPECT_EQ(call("DELETE", "/api/v1/tags/%20t1").status, 204);
    EXPECT_EQ(get("/api/v1/tags").body, "[]\n");
}

// ---- summaries

struct Count {
    // Empty in the row that totals over the devices, since that row has no tag field in the JSON.
    std::string tag;
    int64_t online, offline, inSync, syncing, errored, cfgSynced;
};

// Turns each summary row into a Count. The numeric fields must be present even when they are zero,
// because they are read without a check for absence.
std::vector<Count> deviceCounts(const Value& v) {
    std::vector<Count> out;
    for (auto& e : v.asArray()) {
        auto tag = e.find("tag");
        // The values are matched to Count's members by position, and the numbers share one type,
        // so a swapped pair would compile and only show up as wrong counts.
        out.push_back({tag ? tag->asString() : "", e.find("online")->asInt(), e.find("offline")->asInt(), e.find("inSync")->asInt(),
                       e.find("syncing")->asInt(), e.find("errored")->asInt(), e.find("cfgSynced")->asInt()});
    }
    return out;
}

// Lets EXPECT_EQ compare whole vectors of rows. The stream operator below gives the test library a
// readable form to print when they differ.
bool operator==(const Count& a, const Count& b) {
    return a.tag == b.tag && a.online == b.online && a.offline == b.offline && a.inSync == b.inSync && a.syncing == b.syncing &&
           a.errored == b.errored && a.cfgSynced == b.cfgSynced;
}
std::ostream& operator<<(std::ostream& o, const Count& c) {
    return o << "{" << c.tag << " on" << c.online << " off" << c.offline << " in" << c.inSync << " sy" << c.syncing << " er" << c.errored
             << " cfg" << c.cfgSynced << "}";
}

TEST_F(Handlers, DevicesSummaryOfflineDeviceCountsOnlyOffline) {
    EXPECT_EQ(get("/api/v1/summary/devices").body, "[]\n");
    addDevice("OFF", "", {"t"});
    // Error text in the device's entry makes it offline. The folder error below would count it as
    // errored if it were online.
    db->SetDeviceError("OFF", "dial tcp: refused");
    db->SetDeviceFolderErrors({"OFF", "f", std::vector<FolderError>{{"e", "p"}}});
    auto r = get("/api/v1/summary/devices");
    ASSERT_EQ(r.status, 200);
    // The total row comes first and the tag rows follow. The cfgSynced count stays 0 although the
    // lookup reports success for this device, because nothing but offline is counted for it.
    EXPECT_EQ(deviceCounts(json(r)), (std::vector<Count>{{"", 0, 1, 0, 0, 0, 0}, {"t", 0, 1, 0, 0, 0, 0}}));
    EXPECT_TRUE(r.body.starts_with("[\n    {\n        \"online\": 0,")) << r.body;
    // HEAD is accepted on this route, while the plain device list answers it with 405.
    EXPECT_EQ(srv->req("HEAD", "/api/v1/summary/devices", s.bearerHeaders()).status, 200);
}

TEST_F(Handlers, DevicesSummaryCountingRules) {
    auto summary = [&](const std::string& dev, const std::string& folder, int64_t needBytes, int64_t needFiles) {
        DeviceFolderSummary fs;
        fs.Device = dev;
        fs.Folder = folder;
        fs.NeedBytes = needBytes;
        fs.NeedFiles = needFiles;
        db->SetDeviceFolderSummary(fs);
    };
    // Online, errored, configuration push failed.
    addDevice("ERR", "", {"a"});
    // An entry without error text records a successful poll, which makes the device online. Text
    // would make it offline, and having no entry means it was never polled.
    db->SetDeviceError("ERR", std::nullopt);
    db->SetDeviceFolderErrors({"ERR", "f1", std::vector<FolderError>{{"e", "p"}}});
    // This device still needs 10 bytes but is expected under errored and not under syncing: a
    // folder error takes precedence.
    summary("ERR", "f1", 10, 0);
    cfgStatus["ERR"] = fail("posting config: refused");
    // Online, in sync in both folders.
    addDevice("SYNC", "", {"a", "b"});
    db->SetDeviceError("SYNC", std::nullopt);
    summary("SYNC", "f1", 0, 0);
    summary("SYNC", "f2", 0, 0);
    // Online, needs files in one folder.
    addDevice("BUSY", "", {"b"});
    db->SetDeviceError("BUSY", std::nullopt);
    summary("BUSY", "f1", 0, 0);
    // Three missing files are enough even with no bytes needed, and one such folder makes the
    // whole device syncing although f1 is complete.
    summary("BUSY", "f2", 0, 3);
    // Online, shares no folder.
    addDevice("LONELY", "");
    db->SetDeviceError("LONELY", std::nullopt);
    // Never polled: counts nowhere.
    addDevice("NEW", "", {"a"});
    // Error entry of a device that no longer exists.
    db->SetDeviceError("GONE", std::nullopt);

    auto r = get("/api/v1/summary/devices");
    // The total has ERR, SYNC, BUSY and LONELY online. LONELY has no folder, so it is neither in
    // sync nor syncing, and cfgSynced is 3 because the push to ERR failed. Tag a covers ERR and
    // SYNC, and tag b covers SYNC and BUSY. NEW and GONE add to no row.
    EXPECT_EQ(deviceCounts(json(r)), (std::vector<Count>{
                                         {"", 4, 0, 1, 1, 1, 3},
                                         {"a", 2, 0, 1, 0, 1, 1},
                                         {"b", 2, 0, 1, 1, 0, 2},
                                     }));
    // A filter keeps devices holding every filter tag, with all their tags.
    r = get("/api/v1/summary/devices?tags=a,b");
    // SYNC alone has both tags, so each row counts that one device. The device list treats the
    // same parameter differently: there any one of the tags is enough.
    EXPECT_EQ(deviceCounts(json(r)), (std::vector<Count>{
                                         {"", 1, 0, 1, 0, 0, 1},
                                         {"a", 1, 0, 1, 0, 0, 1},
                                         {"b", 1, 0, 1, 0, 0, 1},
                                     }));
}

// A database whose folder list cannot be read.
class BrokenFolders : public Handlers {
    // Only the folder list is made to fail, so the login in SetUp() still works and the error must
    // come from the summary itself.
    std::shared_ptr<DB> makeDB() override {
        auto f = std::make_shared<FakeDB>();
        f->failListFolders = true;
        return f;
    }
};

TEST_F(BrokenFolders, SummariesReportDatabaseErrors) {
    for (auto path : {"/api/v1/summary/devices", "/api/v1/summary/folders"}) {
        auto r = get(path);
        EXPECT_EQ(r.status, 500) << path;
        EXPECT_EQ(r.body, "folders: broken\n") << path;
    }
}

TEST_F(Handlers, FoldersSummaryCountingRulesAndFilter) {
    EXPECT_EQ(get("/api/v1/summary/folders").body, "null\n");
    auto summary = [&](const std::string& dev, const std::string& folder, int64_t global, int64_t inSync) {
        DeviceFolderSummary fs;
        fs.Device = dev;
        fs.Folder = folder;
        fs.GlobalBytes = global;
        fs.InSyncBytes = inSync;
        db->SetDeviceFolderSummary(fs);
    };
    db->SetFolderLabel("photos", "Holiday pictures");
    // An empty label makes the folder sort by its ID.
    db->SetFolderLabel("docs", "");
    db->SetDeviceError("ON1", std::nullopt);
    db->SetDeviceError("ON2", std::nullopt);
    db->SetDeviceError("ON3", std::nullopt);
    db->SetDeviceError("OFF", "timeout");
    summary("ON1", "photos", 100, 100);  // in sync
    summary("ON2", "photos", 100, 50);   // syncing
    summary("ON3", "photos", 100, 100);  // errors here
    db->SetDeviceFolderErrors({"ON3", "photos", std::vector<FolderError>{{"e", "p"}}});
    summary("OFF", "photos", 100, 100);
    summary("NEVER", "photos", 0, 0);    // never polled
    summary("ON3", "docs", 5, 5);        // errors elsewhere do not count here

    auto r = get("/api/v1/summary/folders");
    auto v = json(r);
    ASSERT_EQ(v.asArray().size(), 2u);
    // In the database's order: by label, else ID ("Holiday pictures" < "docs").
    auto& photos = v.asArray()[0];
    auto& docs = v.asArray()[1];
    EXPECT_EQ(docs.find("folder")->asString(), "docs");
    EXPECT_EQ(docs.find("inSync")->asInt(), 1);
    EXPECT_EQ(docs.find("errored")->asInt(), 0);
    // ON1, ON2 and ON3 are online. OFF and NEVER both count as offline: unlike in the device
    // summary, a device that was never polled is counted. ON1 is in sync, ON2 has 50 of 100 bytes,
    // and ON3 is errored although its bytes are complete.
    EXPECT_EQ(photos.find("online")->asInt(), 3);
    EXPECT_EQ(photos.find("offline")->asInt(), 2);
    EXPECT_EQ(photos.find("inSync")->asInt(), 1);
    EXPECT_EQ(photos.find("syncing")->asInt(), 1);
    EXPECT_EQ(photos.find("errored")->asInt(), 1);
    // The label decides the order and can be filtered on, but it is not part of the row.
    EXPECT_EQ(photos.find("label"), nullptr);

    // The filter matches part of the label, as here, or part of the ID, as "pho" does. Case
    // counts, so "PHOTOS" matches nothing and the answer is null.
    EXPECT_EQ(json(get("/api/v1/summary/folders?filter=Holiday")).asArray().size(), 1u);
    EXPECT_EQ(json(get("/api/v1/summary/folders?filter=pho")).asArray().size(), 1u);
    EXPECT_EQ(get("/api/v1/summary/folders?filter=PHOTOS").body, "null\n");
}

// ---- templates

TEST_F(Handlers, TemplatesCreateReadUpdateAndTag) {
    // A new template gets its ID from the server, so a POST that names one is refused.
    auto r = call("POST", "/api/v1/templates", R"({"id":5,"op":"set"})");
    EXPECT_EQ(r.status, 400);
    r = call("POST", "/api/v1/templates", R"({"op":"set","key":"  options.x  ","label":" L ","template":"1","priority":3})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = json(r);
    int64_t id = v.find("id")->asInt();
    EXPECT_GT(id, 0);
    EXPECT_EQ(v.find("key")->asString(), "options.x");
    EXPECT_EQ(v.find("label")->asString(), "L");
    std::string path = "/api/v1/templates/" + std::to_string(id);

    // The ID in the body is one above the ID in the path; the mismatch must be refused before the
    // stored template is touched.
    r = call("PUT", path, R"({"id":)" + std::to_string(id + 1) + R"(,"op":"set"})");
    EXPECT_EQ(r.status, 400);
    r = call("PUT", path, R"({"op":"remove","key":"k"})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json(r).find("op")->asString(), "remove");
    r = call("PUT", path, R"({"op":"delete"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "set template: unknown operation; valid operations are `remove` and `set`\n");

    std::string t255(255, 'q'), t256(256, 'q');
    // Changing a template's tags answers 200 with the tags that result, where the device routes
    // answer 204 without a body.
    r = call("PUT", path + "/tags/%20zeta%20");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[\n    \"zeta\"\n]\n");
    EXPECT_EQ(call("PUT", path + "/tags/" + t255).status, 200);
    r = call("PUT", path + "/tags/" + t256);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "tag length 256 exceeds maximum 255\n");
    // The two are "zeta" and the 255-character tag; the refused one left nothing behind.
    EXPECT_EQ(json(get(path + "/tags")).asArray().size(), 2u);
    EXPECT_EQ(json(get(path)).find("tags")->asArray().size(), 2u);
    call("DELETE", path + "/tags/" + t255);
    r = call("DELETE", path + "/tags/zeta");
    // Removing the last tag gives null and not an empty array.
    EXPECT_EQ(r.body, "null\n");

    EXPECT_EQ(json(get("/api/v1/templates")).asArray().size(), 1u);
    EXPECT_EQ(call("DELETE", path).status, 204);
    r = get(path);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "template: not found\n");
    // Twenty nines do not fit in a signed 64-bit integer, and the message must tell that apart
    // from text that is not a number.
    EXPECT_EQ(get("/api/v1/templates/99999999999999999999").body,
              "strconv.ParseInt: parsing \"99999999999999999999\": value out of range\n");
    r = get("/api/v1/templates/x/evaluate");
    // The prefix names the step that failed: here reading the ID, in the next request fetching the
    // template.
    EXPECT_EQ(r.body, "template ID: strconv.ParseInt: parsing \"x\": invalid syntax\n");
    r = get("/api/v1/templates/12345/evaluate");
    EXPECT_EQ(r.body, "getting template: template: not found\n");
    r = call("POST", "/api/v1/templates/evaluate", "[");
    EXPECT_TRUE(r.body.starts_with("unmarshal request: ")) << r.body;
}

TEST_F(Handlers, TemplateIDsAtTheEdgesOfTheirRange) {
    // A leading "+" is a sign like "-"; nothing else may stand before the digits.
    ASSERT_EQ(call("PUT", "/api/v1/templates/+7", R"({"op":"set","key":"k"})").status, 200);
    // "+7" is parsed before it is used, so the template stored under it is found again as 7.
    EXPECT_EQ(json(get("/api/v1/templates/7")).find("id")->asInt(), 7);
    EXPECT_EQ(json(get("/api/v1/templates/+7/tags")).isNull(), true);
    EXPECT_EQ(call("PUT", "/api/v1/templates/-3", R"({"op":"set","key":"k"})").status, 200);
    EXPECT_EQ(get("/api/v1/templates/-3").status, 200);
    // Decoded, the last two are " 3" and "3 ". Template IDs are not trimmed, unlike tags and user
    // IDs, so the blanks make them invalid.
    for (std::string bad : {"+", "+-3", "-+3", "++3", "%203", "3%20"}) {
        auto r = get("/api/v1/templates/" + bad);
        EXPECT_EQ(r.status, 500) << bad;
        EXPECT_TRUE(r.body.ends_with(": invalid syntax\n")) << bad << ": " << r.body;
    }

    // The highest ID taken by a PUT: no new one is left, and nothing wraps
    // round to replace a stored template.
    const std::string max = "9223372036854775807";
    ASSERT_EQ(call("PUT", "/api/v1/templates/" + max, R"({"op":"set","key":"top"})").status, 200);
    ASSERT_EQ(call("PUT", "/api/v1/templates/-9223372036854775808", R"({"op":"set","key":"bottom"})").status, 200);
    auto r = call("POST", "/api/v1/templates", R"({"op":"set","key":"new"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "set template: no template ID left: the highest, 9223372036854775807, is taken\n");
    EXPECT_EQ(json(get("/api/v1/templates/" + max)).find("key")->asString(), "top");
    EXPECT_EQ(json(get("/api/v1/templates/-9223372036854775808")).find("key")->asString(), "bottom");
    // The four are 7, -3 and the two extremes; the failed POST added nothing and replaced nothing.
    EXPECT_EQ(json(get("/api/v1/templates")).asArray().size(), 4u);
    EXPECT_EQ(get("/api/v1/templates/9223372036854775808").body,
              "strconv.ParseInt: parsing \"9223372036854775808\": value out of range\n");
}

// IDs that a record would be stored under but that no listing could name,
// or that are blank, are refused before anything is stored.
// Evaluations that hold their slot until the test lets them go. Each holds a
// thread of the user-code pool while it waits: the pool (made on first use)
// has one for every slot.
[[maybe_unused]] const bool kUserCodeThreadsForEverySlot = (setUserCodeThreads(4), true);

class EvaluationShare : public Handlers {
protected:
    // Guards entered and released, and cv signals changes to either: evaluations announce that
    // they have arrived, and release() lets them go.
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;
    bool released = false;
    void configure(APIOptions& o) override {
        Handlers::configure(o);
        // With four slots, half is two, which is why the test below holds two evaluations before
        // it expects a refusal.
        o.maxEvaluations = 4;
        o.evaluateTemplate = [this](const Template& t) -> Result<TemplateEvaluation> {
            std::unique_lock lk(mu);
            ++entered;
            // Wakes a test that waits for entered to reach its number. The wait that follows gives
            // up the mutex, so further evaluations can enter while this one is held.
            cv.notify_all();
            // Bounded, so that a fault ends the test instead of hanging it.
            cv.wait_for(lk, std::chrono::seconds(30), [&] { return released; });
            TemplateEvaluation e;
            e.deviceID = "dev";
            e.key = t.Key;
            return e;
        };
    }
    // The flag stays set, so an evaluation started afterwards passes straight through the wait
    // instead of being held.
    void release() {
        std::lock_guard lk(mu);
        released = true;
        cv.notify_all();
    }
    // The body runs before the members and the base fixture are destroyed, so an evaluation that
    // still waits is let go while mu and cv exist.
    ~EvaluationShare() override { release(); }
    HTTPResult evaluate(const Session& who) {
        return srv->req("POST", "/api/v1/templates/evaluate", who.bearerHeaders(), R"({"op":"set","key":"k","template":"1"})");
    }
};

// One user holds at most half of the slots: a user who keeps starting
// evaluations is refused with the busy answer while another still gets one.
TEST_F(EvaluationShare, OneUserHoldsAtMostHalfTheSlots) {
    Session tpls = login("tpls", kViewerPassword);
    // The vector gets its full size before the threads start, since each thread writes through a
    // reference to its own element. The results are read after the joins, so they need no lock.
    std::vector<HTTPResult> held(2);
    std::vector<std::thread> running;
    for (auto& r : held) running.emplace_back([&] { r = evaluate(tpls); });
    {
        std::unique_lock lk(mu);
        // Both evaluations must be inside the evaluator before the third request is sent;
        // otherwise that request could take one of the two slots and be held itself.
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return entered == 2; }));
    }
    // Runs on the test's own thread, because a refusal comes back without waiting for a slot to
    // become free.
    auto over = evaluate(tpls);
    EXPECT_EQ(over.status, 500);
    EXPECT_EQ(over.body, "evaluating template: too many evaluations in progress, try again later\n");

    HTTPResult other;
    running.emplace_back([&] { other = evaluate(s); });
    {
        std::unique_lock lk(mu);
        // Reaching 3 while the first two are still held shows that the administrator was given a
        // slot at the time the other user was refused.
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return entered == 3; }));
    }
    // The held evaluations must be let go before the joins; otherwise each join would have to wait
    // for the 30-second limit to run out.
    release();
    for (auto& t : running) t.join();
    for (auto& r : held) EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(other.status, 200) << other.body;
    // The slots are given back.
    EXPECT_EQ(evaluate(tpls).status, 200);
}

TEST_F(Handlers, UnaddressableDeviceAndUserIDsAreRefused) {
    struct Case {
        // The paths decode to bytes that are not UTF-8: ff and fe cannot occur in it, c3 lacks its
        // second byte, and ed a0 80 would be a surrogate. %09 is a tab and counts as blank. The
        // answer shows the bad bytes in escaped form.
        std::string method, path, body, answer;
    } cases[] = {
        {"PUT", "/api/v1/devices/%ff%fe", "{}", "device ID \"\\xff\\xfe\" is not valid UTF-8\n"},
        {"PUT", "/api/v1/devices/A%c3", "{}", "device ID \"A\\xc3\" is not valid UTF-8\n"},
        {"PUT", "/api/v1/devices/%20%20", "{}", "device ID is empty\n"},
        {"PUT", "/api/v1/devices/%ed%a0%80/tags/t", "", "device ID \"\\xed\\xa0\\x80\" is not valid UTF-8\n"},
        {"PUT", "/api/v1/devices/%09/tags/t", "", "device ID is empty\n"},
        {"PUT", "/api/v1/users/%20%20", "{}", "user ID is empty\n"},
        {"PUT", "/api/v1/users/x%ff", "{}", "user ID \"x\\xff\" is not valid UTF-8\n"},
    };
    for (auto& c : cases) {
        auto r = call(c.method, c.path, c.body);
        EXPECT_EQ(r.status, 400) << c.path;
        EXPECT_EQ(r.body, c.answer) << c.path;
    }
    // The refused tag requests must not have created a device or a tag as a side effect either.
    EXPECT_EQ(json(get("/api/v1/devices")).asArray().size(), 0u);
    EXPECT_EQ(json(get("/api/v1/tags")).asArray().size(), 0u);
    // Four users exist at the start, so an unchanged count shows that neither bad ID was stored.
    EXPECT_EQ(json(get("/api/v1/users")).asArray().size(), 4u);
    // What can be named still works, and the ID is kept as it came.
    EXPECT_EQ(call("PUT", "/api/v1/devices/%c3%a9t%c3%a9", "{}").status, 200);
    EXPECT_EQ(json(get("/api/v1/devices")).asArray()[0].find("deviceID")->asString(), "\u00e9t\u00e9");
    EXPECT_EQ(call("PUT", "/api/v1/users/%20B%c3%a9a%20", "{}").status, 204);
    // Unlike a device ID, a user ID is trimmed and put into lower case: " Béa " is stored as
    // "béa".
    EXPECT_TRUE(db->GetUser("b\u00e9a"));
}

// ---- users

TEST_F(Handlers, UsersAdministration) {
    auto r = get("/api/v1/users");
    ASSERT_EQ(r.status, 200);
    // Neither the list nor a single user may show the password hash, so the raw text is searched
    // and not just the parsed fields.
    EXPECT_EQ(r.body.find("\"hash\""), std::string::npos);
    EXPECT_EQ(json(r).asArray().size(), 4u);
    // The ID in the path is normalised before the lookup, so " VIEWER " finds viewer.
    r = get("/api/v1/users/%20VIEWER%20");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("\"hash\""), std::string::npos);
    EXPECT_EQ(json(r).find("userID")->asString(), "viewer");
    EXPECT_EQ(get("/api/v1/users/nobody").body, "user: not found\n");

    // Own editUsers right cannot be dropped.
    r = call("PUT", "/api/v1/users/Admin", R"({"name":"Me","permissions":{"editUsers":false,"editDevices":true}})");
    EXPECT_EQ(r.status, 204) << r.body;
    auto me = db->GetUser("admin").value();
    // The attempt to give up the right is ignored without an error, as the 204 shows. The rest of
    // the request is applied: editTemplates was left out and becomes false.
    EXPECT_TRUE(me.Permissions.EditUsers);
    EXPECT_TRUE(me.Permissions.EditDevices);
    EXPECT_FALSE(me.Permissions.EditTemplates);
    // No password was sent, so the stored hash must stay as it was.
    EXPECT_EQ(me.Hash, cachedHash(kAdminPassword));

    // Nine characters are too few, while the ten in the next request are accepted.
    r = call("PUT", "/api/v1/users/newbie", R"({"password":"123456789"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "password too short\n");
    EXPECT_FALSE(db->GetUser("newbie"));
    // Field names match whatever their case, so "Password" and "EMAIL" are read. The ID is stored
    // as "newbie".
    r = call("PUT", "/api/v1/users/NewBie", R"({"Password":"1234567890","EMAIL":"n@example.invalid","permissions":{"editTemplates":true}})");
    EXPECT_EQ(r.status, 204);
    auto nb = db->GetUser("newbie").value();
    EXPECT_EQ(nb.Email, "n@example.invalid");
    EXPECT_TRUE(nb.Permissions.EditTemplates);
    EXPECT_FALSE(nb.Permissions.EditUsers);
    // Logging in shows that the password was stored in usable form, under the lower-case ID.
    login("newbie", "1234567890");

    // Deleting a user who does not exist is answered just like a real deletion.
    EXPECT_EQ(call("DELETE", "/api/v1/users/ghost").status, 204);
    EXPECT_EQ(call("DELETE", "/api/v1/users/NEWBIE").status, 204);
    EXPECT_FALSE(db->GetUser("newbie"));
    // The password passed through both a user update and a login, and neither may leave it in the
    // log.
    for (auto& l : srv->logLines()) EXPECT_EQ(l.find("1234567890"), std::string::npos) << l;
}


// ---- secrets

// A device's API key and the credentials in its configurations reach only
// users who may edit devices; the others get the same answers without them.
// Evaluation is for template editors, and its configuration is masked like
// the stored ones for those who may not edit devices. Each user reads each
// route twice in turn, so that a kept answer of one kind could not be given
// for the other.
class SecretRoutes : public Handlers {
protected:
    void configure(APIOptions& o) override {
        Handlers::configure(o);
        // The example device's polled configuration, as the engine would
        // apply a template that changes nothing.
        o.evaluateTemplate = [this](const Template& t) -> Result<TemplateEvaluation> {
            // The evaluator returns the polled configuration whatever the template says, which is
            // why the evaluation routes below expect the secrets of that stage.
            auto polled = db->GetDeviceConfig("SEC", "polled");
            if (!polled) return fail(polled.error());
            TemplateEvaluation e;
            e.deviceID = "SEC";
            // The configuration is handed on as parsed JSON, so masking has to work on a value
            // here and on stored text in the config routes.
            e.configuration = parseJSON(polled->Configuration.str()).value();
            e.key = t.Key;
            return e;
        };
    }
    // A Syncthing configuration with every kind of credential, each marked
    // with the stage, so that an answer shows which one it carries; or, as
    // it must read masked, with each of them replaced.
    static std::string config(const std::string& stage, bool masked = false) {
        // With the stage "polled" the key reads "st-key-polled", or eight asterisks when masked.
        // In the relay address the token alone is replaced and the rest stays readable.
        auto secret = [&](const std::string& s) { return masked ? std::string("********") : s + stage; };
        // Parsing the text and writing it again gives it the form that toConfigJSON() produces, so
        // that the test can compare whole configurations as strings.
        return toConfigJSON(parseJSON(strprintf(
                                R"({"gui":{"apiKey":%q,"password":%q,"user":"admin"},)"
                                R"("folders":[{"id":"f","devices":[{"deviceID":"SEC","encryptionPassword":%q}]}],)"
                                R"("options":{"listenAddresses":[%q],"urAccepted":-1}})",
                                secret("st-key-"), secret("$2a$10$hash-"), secret("folder-pw-"),
                                "relay://r:22067/?id=R&token=" + secret("relay-token-")))
                                   .value())
            .value();
    }
    std::vector<std::string> secretsOf(const std::string& stage) {
        // The hash is searched for without its leading part; the remaining text is enough to
        // recognise it.
        return {"st-key-" + stage, "hash-" + stage, "folder-pw-" + stage, "relay-token-" + stage};
    }
};

TEST_F(SecretRoutes, OnlyDeviceEditorsReadKeysAndConfigurationCredentials) {
    Device d;
    d.DeviceID = "SEC";
    d.Label = "secret";
    d.APIKey = "device-api-key";
    d.APIPort = 8384;
    ASSERT_TRUE(db->SetDevice(d));
    ASSERT_TRUE(db->SetDeviceTag("SEC", "t"));
    // This device has no key, so the list can also show that a reader is not told of a key where
    // none is set.
    addDevice("NOKEY", "no key");
    for (const char* stage : {"polled", "generated", "pushed"}) ASSERT_TRUE(db->SetDeviceConfig("SEC", stage, config(stage), false));
    // Stored so that the route which evaluates by ID has a template to find; its own ID is put
    // into the path below.
    auto stored = call("POST", "/api/v1/templates", R"({"op":"set","key":"options.urAccepted","template":"-1"})");
    ASSERT_EQ(stored.status, 200) << stored.body;
    std::string tplID = std::to_string(json(stored).find("id")->asInt());

    // Selects which checks on the parsed answer apply, as the three kinds carry their secrets in
    // different places.
    enum Kind { DeviceRecord, Config, Evaluation };
    struct Route {
        std::string method, path, body;
        Kind kind;
        std::vector<std::string> secrets;  // what an editor reads there
    } routes[] = {
        {"GET", "/api/v1/devices", "", DeviceRecord, {"device-api-key"}},
        {"GET", "/api/v1/devices?tags=t", "", DeviceRecord, {"device-api-key"}},
        {"GET", "/api/v1/devices/SEC", "", DeviceRecord, {"device-api-key"}},
        {"GET", "/api/v1/devices/SEC/config/polled", "", Config, secretsOf("polled")},
        {"GET", "/api/v1/devices/SEC/config/generated", "", Config, secretsOf("generated")},
        {"GET", "/api/v1/devices/SEC/config/pushed", "", Config, secretsOf("pushed")},
        {"POST", "/api/v1/templates/evaluate", R"({"op":"set","key":"options.urAccepted","template":"-1"})", Evaluation, secretsOf("polled")},
        {"GET", "/api/v1/templates/" + tplID + "/evaluate", "", Evaluation, secretsOf("polled")},
    };
    // The readers alternate between those who may not edit devices and those who may, so an answer
    // kept from one reader would be wrong for the very next one.
    struct Reader {
        std::string user;
        bool editsDevices, editsTemplates;
        Session s;
    } readers[] = {
        {"viewer", false, false, login("viewer", kViewerPassword)},
        {"admin", true, true, s},
        {"tpls", false, true, login("tpls", kViewerPassword)},
        {"devs", true, false, login("devs", kViewerPassword)},
    };
    for (auto& rt : routes) {
        for (int round = 0; round < 2; ++round) {
            for (auto& rd : readers) {
                // Sessions and bearer tokens in turn: both carry the user's rights.
                auto h = round == 0 ? rd.s.sessionHeaders() : rd.s.bearerHeaders();
                auto r = srv->req(rt.method, rt.path, h, rt.body);
                std::string what = rt.method + " " + rt.path + " as " + rd.user;
                // The right to edit devices does not help here: devs is refused just like viewer,
                // and the checks on secrets are skipped because there is no configuration to look
                // at.
                if (rt.kind == Evaluation && !rd.editsTemplates) {
                    EXPECT_EQ(r.status, 403) << what;
                    EXPECT_EQ(r.body, "evaluating templates needs the permission to edit templates\n") << what;
                    continue;
                }
                ASSERT_EQ(r.status, 200) << what << ": " << r.body;
                // Presence is compared with the reader's right, so the check fails both when a
                // secret reaches the wrong reader and when an editor no longer gets it.
                for (auto& secret : rt.secrets)
                    EXPECT_EQ(r.body.find(secret) != std::string::npos, rd.editsDevices) << what << " and " << secret << ":\n" << r.body;
                Value v = json(r);
                if (rt.kind == DeviceRecord) {
                    const Value& dev = v.isArray() ? v.asArray().back() : v;  // "secret" sorts after "no key"
                    ASSERT_EQ(dev.find("deviceID")->asString(), "SEC") << what;
                    EXPECT_EQ(dev.find("apiKey") != nullptr, rd.editsDevices) << what;
                    // Readers without the right learn that a key exists through apiKeySet; editors
                    // get the key itself and not the marker.
                    EXPECT_EQ(dev.find("apiKeySet") != nullptr, !rd.editsDevices) << what;
                    // Holds for the unfiltered list, where NOKEY comes first. With ?tags=t the
                    // list contains SEC alone.
                    if (v.isArray() && v.asArray().size() == 2) {
                        const Value& none = v.asArray().front();
                        EXPECT_EQ(none.find("apiKeySet"), nullptr) << what << ": a device without a key";
                        // Editors get the apiKey field even when it holds no key, so its absence
                        // means that the reader lacks the right.
                        EXPECT_EQ(none.find("apiKey") != nullptr, rd.editsDevices) << what;
                    }
                } else if (rt.kind == Config) {
                    // The last path segment names the stage: ".../config/polled" gives "polled",
                    // from which the expected text is built.
                    std::string stage = rt.path.substr(rt.path.rfind('/') + 1);
                    // Editors read the text as stored; the others the same
                    // text with every secret replaced.
                    EXPECT_EQ(v.find("configuration")->asString(), config(stage, !rd.editsDevices)) << what;
                } else {
                    // An evaluation carries its configuration as a JSON object and not as a
                    // string, so one field is followed down to its value instead of comparing the
                    // whole text.
                    EXPECT_EQ(v.find("configuration")->find("gui")->find("apiKey")->asString(),
                              rd.editsDevices ? "st-key-polled" : "********")
                        << what;
                }
            }
        }
    }
}

}  // namespace
}  // namespace tavro::testing

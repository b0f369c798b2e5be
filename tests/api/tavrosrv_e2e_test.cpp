// Drives the real tavrosrv binary over TLS on a loopback port: login, devices,
// tags, summaries, templates and users, end to end through the REST API.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/json.hpp"
#include "tavrosrv_process.hpp"
#include "tempdir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tavro::testing {
namespace {

// Carries one administrator session through a long test: the test starts the server, stores its
// port and token in the fixture, and from then on call() sends requests with them while json() and
// str() check and pick apart the answers. The order of the steps matters, since the devices and
// the tag made early are what the summaries count later. Logins and requests without a token use
// httpRequest directly.
class TavrosrvAPI : public ::testing::Test {
protected:
    // Reads port and token at the time of the call, so both must be set first. A Content-Type goes
    // along only with a body.
    HTTPResult call(const std::string& method, const std::string& path, const std::string& body = {}) {
        HeaderList h = {{"Authorization", "Bearer " + token}};
        if (!body.empty()) h.emplace_back("Content-Type", "application/json");
        return httpRequest(port, method, path, h, body);
    }
    // Uses EXPECT because a fatal ASSERT returns without a value and cannot stand in a function
    // that returns one. A body that does not parse gives a null Value, so callers never
    // dereference an empty result.
    Value json(const HTTPResult& r) {
        EXPECT_TRUE(indentedJSON(r)) << r.status;
        auto v = parseJSON(r.body, JsonReadOptions{true});
        EXPECT_TRUE(v) << r.body;
        return v ? *v : Value();
    }
    // An absent key and a value that is not a string both give "<missing>", which keeps them apart
    // from an empty string.
    static std::string str(const Value& v, std::string_view key) {
        const Value* f = v.isObject() ? v.find(key) : nullptr;
        return f && f->isString() ? f->asString() : std::string("<missing>");
    }

    // Must stay above dir, which is initialized from it. The test's server is a local object, so
    // it is destroyed before this one.
    tavro::testing::TempDir tmp_{"tavrosrv-e2e-"};
    std::string dir = tmp_.path();
    uint16_t port = 0;
    std::string token;
};

TEST_F(TavrosrvAPI, LoginDevicesTagsSummariesTemplatesUsers) {
    // The short check interval lets the polls come well within the 90 s wait for the summaries.
    TavrosrvProcess srv(dir, {"--initial-admin-password", "e2e-admin-secret", "--check-interval=1s"});
    port = srv.waitForPort();
    ASSERT_NE(port, 0) << srv.log();

    // Login: wrong password, then the initial administrator.
    auto bad = httpRequest(port, "POST", "/api/v1/login", {}, R"({"userID":"admin","password":"wrong"})");
    ASSERT_EQ(bad.error, "");
    EXPECT_EQ(bad.status, 401);
    // The keys and the user name are cased differently from the request above, and the login must
    // still work.
    auto login = httpRequest(port, "POST", "/api/v1/login", {}, R"({"UserID":"Admin","Password":"e2e-admin-secret"})");
    ASSERT_EQ(login.status, 200) << login.body << srv.log();
    EXPECT_TRUE(login.has("Set-Cookie"));
    auto lv = parseJSON(login.body, JsonReadOptions{true});
    ASSERT_TRUE(lv && lv->isObject()) << login.body;
    EXPECT_EQ(str(*lv, "result"), "ok");
    token = str(*lv, "token");
    ASSERT_NE(token, "<missing>");
    // call() would add the token, so this request goes out without it.
    EXPECT_EQ(httpRequest(port, "GET", "/api/v1/devices").status, 401);

    // Devices: empty list, two puts, a mismatching ID refused.
    auto empty = call("GET", "/api/v1/devices");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "[]\n");
    const std::string idA = "AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA";
    const std::string idB = "BBBBBBB-BBBBBBB-BBBBBBB-BBBBBBB-BBBBBBB-BBBBBBB-BBBBBBB-BBBBBBB";
    // The blanks around the key and the label must be gone in the answer.
    auto putA = call("PUT", "/api/v1/devices/" + idA,
                     R"({"apiKey":" key-a ","apiPort":8384,"apiReverseHTTP":true,"label":" zeta "})");
    ASSERT_EQ(putA.status, 200) << putA.body;
    auto a = json(putA);
    EXPECT_EQ(str(a, "deviceID"), idA);
    EXPECT_EQ(str(a, "apiKey"), "key-a");
    EXPECT_EQ(str(a, "label"), "zeta");
    // B is stored after A and its ID sorts after A's too, so neither order of creation nor of ID
    // would put alpha first below.
    ASSERT_EQ(call("PUT", "/api/v1/devices/" + idB, R"({"apiPort":8384,"apiReverseHTTP":true,"label":"alpha"})").status, 200);
    EXPECT_EQ(call("PUT", "/api/v1/devices/" + idB, R"({"deviceID":")" + idA + R"("})").status, 400);

    auto list = call("GET", "/api/v1/devices");
    ASSERT_EQ(list.status, 200);
    auto lst = json(list);
    ASSERT_TRUE(lst.isArray()) << list.body;
    ASSERT_EQ(lst.asArray().size(), 2u);
    EXPECT_EQ(str(lst.asArray()[0], "label"), "alpha");  // sorted by label
    EXPECT_EQ(str(lst.asArray()[1], "label"), "zeta");
    EXPECT_NE(str(lst.asArray()[0], "createdAt"), "<missing>");

    // Tags: only device A carries "e2e".
    auto tag = call("PUT", "/api/v1/devices/" + idA + "/tags/e2e");
    // Tagging a device answers 204 with no body; tagging a template, further down, answers 200
    // with the list of tags.
    EXPECT_EQ(tag.status, 204);
    EXPECT_EQ(tag.body, "");
    auto tagged = call("GET", "/api/v1/devices?tags=e2e");
    ASSERT_EQ(tagged.status, 200);
    auto tv = json(tagged);
    ASSERT_TRUE(tv.isArray() && tv.asArray().size() == 1) << tagged.body;
    EXPECT_EQ(str(tv.asArray()[0], "deviceID"), idA);
    auto devTags = call("GET", "/api/v1/devices/" + idA + "/tags");
    EXPECT_EQ(devTags.body, "[\n    \"e2e\"\n]\n");

    // Summaries: a device counts once it has been polled; polls of
    // reverse-HTTP devices without a held connection fail, so both end up
    // offline, in the all-devices entry (no "tag") and A in "e2e".
    HTTPResult ds;
    Value dsv;
    auto deadline = std::chrono::steady_clock::now() + 90s;  // guard against hangs
    // Asks again every 100 ms until the first of two entries counts both devices as offline. At
    // the deadline the loop just ends, and the checks after it fail on the last answer.
    do {
        ds = call("GET", "/api/v1/summary/devices");
        ASSERT_EQ(ds.status, 200) << ds.body;
        dsv = json(ds);
        ASSERT_TRUE(dsv.isArray()) << ds.body;
        if (dsv.asArray().size() == 2 && dsv.asArray()[0].find("offline") &&
            dsv.asArray()[0].find("offline")->asInt() == 2)
            break;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(dsv.asArray().size(), 2u) << ds.body;
    EXPECT_EQ(dsv.asArray()[0].find("tag"), nullptr) << ds.body;
    EXPECT_EQ(str(dsv.asArray()[1], "tag"), "e2e");
    for (auto& e : dsv.asArray()) {
        for (auto key : {"online", "offline", "inSync", "syncing", "errored", "cfgSynced"}) {
            const Value* f = e.find(key);
            ASSERT_NE(f, nullptr) << key << " in " << ds.body;
            ASSERT_TRUE(f->isInt()) << key << " in " << ds.body;
        }
        EXPECT_EQ(e.find("online")->asInt(), 0) << ds.body;
    }
    EXPECT_EQ(dsv.asArray()[0].find("offline")->asInt(), 2) << ds.body;
    // A is in both entries, B only in the all-devices one: 2 offline there, 1 under e2e.
    EXPECT_EQ(dsv.asArray()[1].find("offline")->asInt(), 1) << ds.body;
    auto fs = call("GET", "/api/v1/summary/folders");
    EXPECT_EQ(fs.status, 200);
    // An empty folder summary is null, while the empty device list above was [].
    EXPECT_EQ(fs.body, "null\n");

    // Templates: create, tag, read, delete.
    auto post = call("POST", "/api/v1/templates",
                     R"({"label":" e2e template ","priority":5,"key":"options.urAccepted","op":"set","template":"-1"})");
    ASSERT_EQ(post.status, 200) << post.body;
    auto tpl = json(post);
    const Value* idv = tpl.find("id");
    ASSERT_TRUE(idv && idv->isNumber()) << post.body;
    std::string tplPath = "/api/v1/templates/" + std::to_string(idv->asInt());
    EXPECT_EQ(str(tpl, "label"), "e2e template");
    auto tplTag = call("PUT", tplPath + "/tags/e2e");
    EXPECT_EQ(tplTag.status, 200);
    EXPECT_EQ(tplTag.body, "[\n    \"e2e\"\n]\n");
    auto got = call("GET", tplPath);
    ASSERT_EQ(got.status, 200);
    auto gv = json(got);
    const Value* tags = gv.find("tags");
    ASSERT_TRUE(tags && tags->isArray() && tags->asArray().size() == 1) << got.body;
    EXPECT_EQ(call("DELETE", tplPath).status, 204);
    EXPECT_EQ(call("GET", tplPath).status, 500);  // the database's not-found error
    auto tpls = json(call("GET", "/api/v1/templates"));
    EXPECT_TRUE(tpls.isNull() || (tpls.isArray() && tpls.asArray().empty()));

    // Users: create one, log in as it, read it back without a password hash.
    auto putUser = call("PUT", "/api/v1/users/e2e-user",
                        R"({"name":"E2E User","email":"e2e@example.com","password":"long-enough-password",)"
                        R"("permissions":{"editDevices":true}})");
    EXPECT_EQ(putUser.status, 204) << putUser.body;
    auto user = call("GET", "/api/v1/users/e2e-user");
    ASSERT_EQ(user.status, 200) << user.body;
    auto uv = json(user);
    EXPECT_EQ(str(uv, "name"), "E2E User");
    EXPECT_EQ(uv.find("hash"), nullptr) << user.body;
    // Shows that the password just set works. The fixture keeps the administrator's token, which
    // the user list below is fetched with.
    auto userLogin =
        httpRequest(port, "POST", "/api/v1/login", {}, R"({"userID":"e2e-user","password":"long-enough-password"})");
    EXPECT_EQ(userLogin.status, 200) << userLogin.body;
    auto users = call("GET", "/api/v1/users");
    auto usv = json(users);
    // The two are the initial administrator and the new user. admin was also created first, so
    // this order fits sorting by ID as well as by creation.
    ASSERT_TRUE(usv.isArray() && usv.asArray().size() == 2) << users.body;
    EXPECT_EQ(str(usv.asArray()[0], "userID"), "admin");
    EXPECT_EQ(str(usv.asArray()[1], "userID"), "e2e-user");
}

}  // namespace
}  // namespace tavro::testing

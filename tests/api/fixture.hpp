// A running API over HTTPS with the in-memory database and three users:
// "admin" (every permission), "viewer" (none) and "devs" (editDevices).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include "api/internal.hpp"
#include "common/json.hpp"
#include "fakedb.hpp"
#include "store/ramdb.hpp"
#include "harness.hpp"
#include "tempdir.hpp"

namespace tavro::testing {

inline const std::string kAdminPassword = "correct horse battery";
inline const std::string kViewerPassword = "viewer-password-1";

// bcrypt is slow by design, and `SetUp` makes four users for every test, so each password is
// hashed once per process: two hashes serve all four. An empty string marks a password not hashed
// yet. The reference stays good after the lock is released, because map entries do not move and a
// filled one is not written again.
inline const std::string& cachedHash(const std::string& pw) {
    static std::mutex mu;
    static std::map<std::string, std::string> cache;
    std::lock_guard lk(mu);
    auto& h = cache[pw];
    if (h.empty()) h = bcryptHash(pw).value();
    return h;
}

inline User makeUser(std::string id, const std::string& pw, Permissions p) {
    User u;
    u.UserID = std::move(id);
    u.Hash = cachedHash(pw);
    // Reads `u.UserID`, since `id` has been moved from.
    u.Name = "Name of " + u.UserID;
    u.Email = u.UserID + "@example.invalid";
    u.Permissions = p;
    return u;
}

struct Session {
    std::string cookie;  // "tavro-session=..."
    std::string csrf;
    std::string token;
    // The CSRF token goes in the header only; its cookie is not sent along.
    HeaderList sessionHeaders() const { return {{"Cookie", cookie}, {"X-CSRF-Token", csrf}}; }
    HeaderList bearerHeaders() const { return {{"Authorization", "Bearer " + token}}; }
};

// "name=value" of a Set-Cookie header.
inline std::string cookiePair(const std::string& setCookie) { return setCookie.substr(0, setCookie.find(';')); }

// The "=" keeps a name from matching a longer one that starts with it.
inline std::optional<std::string> findSetCookie(const HTTPResult& r, std::string_view name) {
    for (auto& c : r.headerValues("Set-Cookie"))
        if (c.starts_with(std::string(name) + "=")) return c;
    return std::nullopt;
}

// The real database, empty, with a file name in a fresh temporary directory
// (nothing is written unless the database is served or stopped). The
// directory goes when the last reference to the database does.
inline std::shared_ptr<DB> newTestDB() {
    struct Owned {
        TempDir dir{"tavro-api-db-"};
        std::shared_ptr<RamDB> db;
        ~Owned() { db.reset(); }  // before the directory goes
    };
    auto owned = std::make_shared<Owned>();
    auto db = newRAMDB(owned->dir.file("tavro.db"), "");
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return nullptr;
    owned->db = *db;
    DB* raw = owned->db.get();
    // The pointer leads to the database but counts references to `owned`, so the directory lives
    // as long as any copy of it.
    return std::shared_ptr<DB>(std::move(owned), raw);
}

class APITest : public ::testing::Test {
protected:
    std::shared_ptr<DB> db;
    std::unique_ptr<APIServer> srv;

    // Called after the database is set in the options and before the server is made, so a test can
    // change either.
    virtual void configure(APIOptions&) {}
    virtual bool useTLS() { return true; }
    virtual std::shared_ptr<DB> makeDB() { return newTestDB(); }

    // The test keeps its own reference to the database, so it can look at or change records behind
    // the API's back.
    void SetUp() override {
        db = makeDB();
        // The three flags are the rights to edit users, devices and templates, in that order.
        db->SetUser(makeUser("admin", kAdminPassword, {true, true, true}));
        db->SetUser(makeUser("viewer", kViewerPassword, {}));
        db->SetUser(makeUser("devs", kViewerPassword, {false, true, false}));
        db->SetUser(makeUser("tpls", kViewerPassword, {false, false, true}));
        APIOptions o;
        o.db = db;
        configure(o);
        srv = std::make_unique<APIServer>(std::move(o), useTLS());
        ASSERT_EQ(srv->startError, "");
    }

    // Does not stop the test on a failed login: it records the failure and returns a session whose
    // missing parts are empty.
    Session login(const std::string& user, const std::string& pw) {
        auto r = srv->req("POST", "/api/v1/login", {{"Content-Type", "application/json"}},
                          strprintf(R"({"userID":%q,"password":%q})", user, pw));
        EXPECT_EQ(r.status, 200) << r.body << r.error;
        Session s;
        if (auto c = findSetCookie(r, "tavro-session")) s.cookie = cookiePair(*c);
        if (auto c = findSetCookie(r, "tavro-csrf-token")) s.csrf = cookiePair(*c).substr(std::string("tavro-csrf-token=").size());
        auto v = parseJSON(r.body);
        if (v && v->find("token")) s.token = v->find("token")->asString();
        return s;
    }

    Session admin() { return login("admin", kAdminPassword); }
};

}  // namespace tavro::testing

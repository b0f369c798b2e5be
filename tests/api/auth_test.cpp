// Sessions, CSRF, bearer tokens, login and logout, permissions and the
// current user, over real HTTPS.
#include "api/codec.hpp"
#include "eventually.hpp"
#include "fixture.hpp"

namespace tavro::testing {
namespace {

using namespace std::chrono_literals;

// Matches whole attributes only. The added ";" lets the last one match like the others, so
// "Path=/" is found at the end of the header but not inside "Path=/api", and the leading "; "
// keeps the cookie's own name=value pair out.
bool hasAttr(const std::string& cookie, const std::string& attr) {
    return (cookie + ";").find("; " + attr + ";") != std::string::npos;
}

TEST_F(APITest, LoginIssuesSessionCSRFCookieAndToken) {
    auto r = srv->req("POST", "/api/v1/login", {}, strprintf(R"({"userID":"admin","password":%q})", kAdminPassword));
    ASSERT_EQ(r.status, 200);
    // The whole body is matched, with its closing newline, so an added field would fail here.
    EXPECT_TRUE(std::regex_match(r.body, std::regex(R"(\{"result":"ok","token":"[A-Za-z0-9_=-]+"\}\n)"))) << r.body;

    auto sc = findSetCookie(r, "tavro-session");
    ASSERT_TRUE(sc);
    // 2592000 seconds are 30 days of 86400 seconds, the same limit that the expiry test checks on
    // the server's side.
    for (auto a : {"Path=/", "Max-Age=2592000", "HttpOnly", "Secure", "SameSite=Strict"}) EXPECT_TRUE(hasAttr(*sc, a)) << a << " in " << *sc;
    EXPECT_NE(sc->find("; Expires="), std::string::npos);
    // Without a Domain attribute a browser returns the cookie to this host only, not to its
    // subdomains.
    EXPECT_EQ(sc->find("Domain"), std::string::npos);

    auto cc = findSetCookie(r, "tavro-csrf-token");
    ASSERT_TRUE(cc);
    EXPECT_TRUE(std::regex_match(cookiePair(*cc), std::regex("tavro-csrf-token=[0-9a-f]{64}"))) << *cc;
    for (auto a : {"Path=/", "Max-Age=2592000", "SameSite=Strict"}) EXPECT_TRUE(hasAttr(*cc, a)) << a;
    // Readable by the GUI's script.
    EXPECT_FALSE(hasAttr(*cc, "HttpOnly"));
    // Unlike the session cookie, which carries both Expires and Max-Age, this one has Max-Age
    // alone.
    EXPECT_EQ(cc->find("Expires"), std::string::npos);

    // A new CSRF token at every login.
    EXPECT_NE(admin().csrf, admin().csrf);
}

// `SetUp` asks `useTLS` when it makes the server, so the override is all that is needed.
class PlainHTTP : public APITest {
    bool useTLS() override { return false; }
};

// A browser does not return a Secure cookie over plain HTTP, so setting the attribute here would
// make every login useless. HttpOnly does not depend on the transport and stays.
TEST_F(PlainHTTP, SessionCookieIsNotSecureOverPlainHTTP) {
    auto r = srv->req("POST", "/api/v1/login", {}, strprintf(R"({"userID":"admin","password":%q})", kAdminPassword));
    auto sc = findSetCookie(r, "tavro-session");
    ASSERT_TRUE(sc);
    EXPECT_TRUE(hasAttr(*sc, "HttpOnly"));
    EXPECT_FALSE(hasAttr(*sc, "Secure"));
}

// Every attempt, good or bad, must leave exactly one log line. The cases also fix that JSON keys
// and user IDs are matched without regard to case, with the stored ID in the log, that an unknown
// user gets the same answer as a wrong password, and that JSON of the wrong shape is a 400 rather
// than a failed login.
TEST_F(APITest, LoginRulesAndLogLines) {
    std::string peer = "127.0.0.1:";
    struct Case {
        std::string method, body;
        int status;
        std::string answer, logStart;
    } cases[] = {
        {"POST", strprintf(R"({"UserID":"ADMIN","Password":%q})", kAdminPassword), 200, "", "Successful login for \"admin\" from 127.0.0.1:"},
        {"POST", R"({"userid":"admin","password":"wrong password!"})", 401, "Denied\n", "Failed login attempt for \"admin\" from 127.0.0.1:"},
        {"POST", R"({"password":"whatever"})", 401, "Denied\n", "Failed login attempt for \"\" from "},
        {"POST", R"({"userID":"nobody","password":"whatever"})", 401, "Denied\n", "Failed login attempt for \"nobody\" from "},
        {"POST", R"(["admin"])", 400, "Bad Request\n", "Bad login request from 127.0.0.1:"},
        {"POST", R"({"userID":5})", 400, "Bad Request\n", "Bad login request from "},
        {"GET", "", 405, "Method Not Allowed\n", "Bad login request from "},
    };
    for (auto& c : cases) {
        size_t before = srv->logLines().size();
        auto r = srv->req(c.method, "/api/v1/login", {}, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        // The successful login has no fixed answer to compare, as its token is made afresh.
        if (!c.answer.empty()) {
            EXPECT_EQ(r.body, c.answer) << c.body;
        }
        auto lines = srv->logLines();
        // The log is read without waiting, so the line has to be written before the answer reaches
        // the client.
        ASSERT_EQ(lines.size(), before + 1) << c.body;
        // Only the start is compared, because the client's port after the colon differs from run
        // to run.
        EXPECT_TRUE(lines.back().starts_with(c.logStart)) << lines.back();
        if (c.method == "GET") {
            EXPECT_TRUE(lines.back().ends_with(": wrong method \"GET\"")) << lines.back();
        }
    }
    // Nothing secret in the log.
    for (auto& l : srv->logLines()) {
        EXPECT_EQ(l.find(kAdminPassword), std::string::npos) << l;
        EXPECT_EQ(l.find("wrong password!"), std::string::npos) << l;
    }
}

TEST_F(APITest, ResetTokenLoginWorksOnce) {
    std::string tok = db->NewResetToken("viewer").value();
    auto r = srv->req("POST", "/api/v1/login", {}, strprintf(R"({"token":%q})", tok));
    ASSERT_EQ(r.status, 200);
    // Unlike a password login, this one hands out no bearer token, only the two cookies.
    EXPECT_EQ(r.body, "{\"result\":\"ok\"}\n");
    auto sc = findSetCookie(r, "tavro-session");
    auto cc = findSetCookie(r, "tavro-csrf-token");
    ASSERT_TRUE(sc && cc);
    // 17 is the length of "tavro-csrf-token=". The bearer token stays empty, so only
    // `sessionHeaders` is of use with this session.
    Session s{cookiePair(*sc), cookiePair(*cc).substr(17), ""};
    auto me = srv->req("GET", "/api/v1/user", s.sessionHeaders());
    // The login named no user, so the ID can only have come from the reset token.
    EXPECT_EQ(parseJSON(me.body)->find("userID")->asString(), "viewer");

    size_t before = srv->logLines().size();
    r = srv->req("POST", "/api/v1/login", {}, strprintf(R"({"token":%q})", tok));
    EXPECT_EQ(r.status, 401);
    auto lines = srv->logLines();
    ASSERT_GT(lines.size(), before);
    // The refused request is logged with an empty user, since it gave no ID.
    EXPECT_TRUE(lines.back().starts_with("Bad password reset token for \"\" from 127.0.0.1:")) << lines.back();
    for (auto& l : lines) EXPECT_EQ(l.find(tok), std::string::npos) << l;
}

// A token belongs to the user it was mailed to: deleting the user ends it,
// also when a new user of the same ID is made; the answer is a plain 401.
TEST_F(APITest, ResetTokenOfADeletedUserIsRefused) {
    auto a = admin();
    // Both rounds share one server and database. The first leaves no bob behind, so the PUT at the
    // start of the second creates him again.
    for (bool remade : {false, true}) {
        SCOPED_TRACE(remade ? "a new bob" : "no bob");
        ASSERT_EQ(srv->req("PUT", "/api/v1/users/bob", a.bearerHeaders(), R"({"password":"bob-password-1"})").status, 204);
        std::string tok = db->NewResetToken("bob").value();
        ASSERT_EQ(srv->req("DELETE", "/api/v1/users/bob", a.bearerHeaders()).status, 204);
        // The new bob has no password but may edit users, so a surviving token would open an
        // account with more rights than the one it was made for.
        if (remade) {
            ASSERT_EQ(srv->req("PUT", "/api/v1/users/bob", a.bearerHeaders(), R"({"permissions":{"editUsers":true}})").status, 204);
        }
        auto r = srv->req("POST", "/api/v1/login", {}, strprintf(R"({"token":%q})", tok));
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, "Denied\n");
        EXPECT_FALSE(findSetCookie(r, "tavro-session"));
    }
}

// bcrypt reads 72 bytes of a password: a longer one is refused wherever a
// password is set, and a login never gets in with a longer text that starts
// with a 72-byte password.
TEST_F(APITest, PasswordsOverSeventyTwoBytes) {
    auto a = admin();
    // The longest password allowed, and one that differs from it only in the byte that bcrypt
    // would not read.
    std::string p72(72, 'x'), p73 = p72 + "y";
    struct Case {
        std::string target, body;
        int status;
        std::string answer;
    } cases[] = {
        {"/api/v1/user", strprintf(R"({"password":%q})", p73), 400, "password too long (more than 72 bytes)\n"},
        {"/api/v1/users/newbie", strprintf(R"({"password":%q})", p73), 400, "password too long (more than 72 bytes)\n"},
        {"/api/v1/users/newbie", strprintf(R"({"password":%q})", p72), 204, ""},
    };
    // The order matters: the last case creates the newbie who logs in below.
    for (auto& c : cases) {
        auto r = srv->req("PUT", c.target, a.bearerHeaders(), c.body);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.answer) << c.target;
    }
    // `login` itself expects status 200, so a bare call is a check.
    login("admin", kAdminPassword);  // the refused change kept the old password
    login("newbie", p72);
    // bcrypt sees the same 72 bytes in both as in the real password, so only a check of the length
    // can turn them away.
    for (auto& pw : {p73, p72 + "anything"}) {
        auto r = srv->req("POST", "/api/v1/login", {}, strprintf(R"({"userID":"newbie","password":%q})", pw));
        EXPECT_EQ(r.status, 401) << pw;
    }
}

// Reset mails are paced as logins are, per user and per address; every
// request gets the same answer.
TEST_F(APITest, ForgotIsPacedPerUserAndPerAddress) {
    // Known, unknown and held-back names all get this answer, so it does not tell whether an
    // account exists.
    auto ask = [&](const std::string& name) {
        auto r = srv->req("POST", "/api/v1/forgot", {}, strprintf(R"({"userID":%q})", name));
        EXPECT_EQ(r.status, 200) << name;
        EXPECT_EQ(r.body, "{\"sent\":\"maybe\"}\n") << name;
    };
    auto count = [&](const std::string& start) {
        auto lines = srv->logLines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
    };
    // By user ID and by address alike: one user, three mails.
    for (auto name : {"viewer", "VIEWER", "viewer@example.invalid", "viewer", "viewer@example.invalid"}) ask(name);
    // Five requests name the viewer in one way or another: three go through and two are held back.
    // Sending fails in this setup, and the failure lines show how many mails were tried. They may
    // come after the answer, hence the wait.
    EXPECT_TRUE(eventually([&] { return count("Failed to send password reset token for \"viewer\"") == 3; }, 10s));
    // Two requests were held back, but the throttling is logged once.
    EXPECT_EQ(count("Throttling password reset requests for \"viewer\" after 3 requests"), 1);
    // Ten requests from one address, of any users, then that address waits.
    for (int i = 0; i < 8; ++i) ask("nobody" + std::to_string(i));
    // The two held back for the viewer do not count against the address: 3 for the viewer and 7
    // unknown names make ten, so the eighth unknown name is the first to be held back.
    EXPECT_EQ(count("Password reset request lookup failure for "), 7);
    EXPECT_EQ(count("Throttling password reset requests from 127.0.0.1 after 10 requests"), 1);
    size_t before = srv->logLines().size();
    ask("admin");
    // Passing takes the full two seconds, since the wait ends early only if a mail is tried after
    // all.
    EXPECT_FALSE(eventually([&] { return count("Failed to send password reset token for \"admin\"") > 0; }, 2s));
    // The address's throttling line was written before, and is not repeated for this request.
    EXPECT_EQ(srv->logLines().size(), before) << "a paced request leaves no trace";
}

TEST_F(APITest, SessionNeedsTheMatchingCSRFHeader) {
    auto s = admin();
    EXPECT_EQ(srv->req("GET", "/api/v1/devices", s.sessionHeaders()).status, 200);
    std::string off = s.csrf;
    // Still 64 hex digits, so the refusal can only come from comparing the value, not from its
    // form.
    off.back() = off.back() == 'a' ? 'b' : 'a';
    // One case expects 200: a good bearer token carries the request even when the CSRF header next
    // to the cookie is wrong. The prefix case sends 63 of the 64 digits, so a comparison that
    // stops at the shorter length would be caught.
    struct Case {
        std::string name;
        HeaderList headers;
        int status;
    } cases[] = {
        {"no header", {{"Cookie", s.cookie}}, 401},
        {"one character off", {{"Cookie", s.cookie}, {"X-CSRF-Token", off}}, 401},
        {"prefix", {{"Cookie", s.cookie}, {"X-CSRF-Token", s.csrf.substr(0, 63)}}, 401},
        {"header without cookie", {{"X-CSRF-Token", s.csrf}}, 401},
        {"bad header, good token", {{"Cookie", s.cookie}, {"X-CSRF-Token", off}, {"Authorization", "Bearer " + s.token}}, 200},
        // Unsafe methods too.
        {"PUT without header", {{"Cookie", s.cookie}}, 401},
    };
    // The case's name picks the method: those starting with PUT try to create device X.
    for (auto& c : cases) {
        std::string method = c.name.starts_with("PUT") ? "PUT" : "GET";
        std::string path = method == "PUT" ? "/api/v1/devices/X" : "/api/v1/devices";
        auto r = srv->req(method, path, c.headers, method == "PUT" ? "{}" : "");
        EXPECT_EQ(r.status, c.status) << c.name;
    }
    // The refused PUT must not have stored anything.
    EXPECT_FALSE(db->GetDevice("X"));
}

TEST_F(APITest, BearerTokenFormAndScheme) {
    auto s = admin();
    // Spaces around the token are accepted, but the scheme's case counts, and so does anything
    // after the token. Cutting four characters off the end must spoil it.
    struct Case {
        std::string auth;
        int status;
    } cases[] = {
        {"Bearer " + s.token, 200},
        {"Bearer   " + s.token + "  ", 200},
        {"bearer " + s.token, 401},
        {"Bearer " + s.token + " extra", 401},
        {"Bearer", 401},
        {"Bearer " + s.token.substr(0, s.token.size() - 4), 401},
        // The session cookie's value is bound to another name.
        {"Bearer " + s.cookie.substr(std::string("tavro-session=").size()), 401},
    };
    for (auto& c : cases) EXPECT_EQ(srv->req("GET", "/api/v1/devices", {{"Authorization", c.auth}}).status, c.status) << c.auth;
}

TEST_F(APITest, TokensAndSessionsExpireAfterThirtyDays) {
    // Values made with the server's keys at other times.
    auto key = testSystemKey();
    // The first 32 bytes and the next 32 are the codec's two keys. They must be split as the
    // server splits them, or the cases expecting 200 fail.
    api::SecureCodec codec(key.substr(0, 32), key.substr(32, 32));
    int64_t now = timeNow().sec;
    // The codec stamps each value with its clock, so setting the clock to `t` makes a token that
    // looks issued then. `sessionAt` shares the codec and sets the clock again for itself.
    auto tokenAt = [&](int64_t t) {
        codec.now = [t] { return t; };
        Value::Object m{{"u", "admin"}, {"w", t}};
        return codec.encode("m", Value(m)).value();
    };
    // 29 and 31 days lie a day to either side of the limit, so the time the test takes to run
    // cannot change the result.
    EXPECT_EQ(srv->req("GET", "/api/v1/devices", {{"Authorization", "Bearer " + tokenAt(now - 29 * 86400)}}).status, 200);
    EXPECT_EQ(srv->req("GET", "/api/v1/devices", {{"Authorization", "Bearer " + tokenAt(now - 31 * 86400)}}).status, 401);

    // The CSRF token is kept inside the encoded session: the requests below send no CSRF cookie,
    // and the header is checked against the "tok" stored here.
    auto sessionAt = [&](int64_t t) {
        codec.now = [t] { return t; };
        Value::Object m{{"c", "tok"}, {"u", "admin"}};
        return "tavro-session=" + codec.encode("tavro-session", Value(m)).value();
    };
    EXPECT_EQ(srv->req("GET", "/api/v1/devices", {{"Cookie", sessionAt(now - 29 * 86400)}, {"X-CSRF-Token", "tok"}}).status, 200);
    EXPECT_EQ(srv->req("GET", "/api/v1/devices", {{"Cookie", sessionAt(now - 31 * 86400)}, {"X-CSRF-Token", "tok"}}).status, 401);

    // Another key cannot forge either.
    api::SecureCodec other(std::string(32, 'k'), std::string(32, 'e'));
    auto forged = other.encode("m", Value(Value::Object{{"u", "admin"}})).value();
    EXPECT_EQ(srv->req("GET", "/api/v1/devices", {{"Authorization", "Bearer " + forged}}).status, 401);
}

// A value too long to decode is refused when it is encoded, not handed out as
// a cookie or token that every later request would fail with.
TEST(SecureCodecTest, EncodesOnlyWhatItDecodes) {
    api::SecureCodec codec(std::string(32, 'h'), std::string(32, 'b'));
    bool refused = false;
    // The lengths run 5000, 5007 and so on to 6995, and must cross the point where the encoded
    // form gets too long.
    for (size_t n = 5000; n < 7000; n += 7) {
        auto enc = codec.encode("m", Value(std::string(n, 'u')));
        if (!enc) {
            EXPECT_EQ(enc.error().message(), "securecookie: the value is too long") << n;
            refused = true;
            continue;
        }
        EXPECT_LE(enc->size(), api::SecureCodec::kMaxEncodedLength) << n;
        // Whatever `encode` gives out must come back unchanged, right up to the limit.
        auto dec = codec.decode("m", *enc);
        ASSERT_TRUE(dec) << n << ": " << dec.error().message();
        EXPECT_EQ(*dec, Value(std::string(n, 'u')));
    }
    // Fails if the range never reached the limit, as the refusal above would then have gone
    // untested.
    EXPECT_TRUE(refused);
}

// Both credentials name the user; rights and existence are those of the
// user's record at each request.
TEST_F(APITest, DeletedUsersAndChangedRightsApplyAtOnceToTokensAndSessions) {
    auto s = login("devs", kViewerPassword);
    EXPECT_EQ(srv->req("PUT", "/api/v1/devices/D0", s.sessionHeaders(), "{}").status, 200);
    // Rights are taken away.
    auto u = db->GetUser("devs").value();
    u.Permissions.EditDevices = false;
    db->SetUser(u);
    for (auto& h : {s.sessionHeaders(), s.bearerHeaders()}) {
        auto r = srv->req("PUT", "/api/v1/devices/D1", h, "{}");
        EXPECT_EQ(r.status, 401);
        // "Unauthorized" is the answer to a known user without the right; "Denied", further down,
        // is for credentials that no longer lead to a user.
        EXPECT_EQ(r.body, "Unauthorized\n");
    }
    // And given.
    u.Permissions.EditTemplates = true;
    db->SetUser(u);
    EXPECT_EQ(srv->req("POST", "/api/v1/templates", s.sessionHeaders(), R"({"op":"set"})").status, 200);
    // Neither of the two refused PUTs made the device.
    EXPECT_FALSE(db->GetDevice("D1"));

    db->DeleteUser("devs");
    for (auto& h : {s.sessionHeaders(), s.bearerHeaders()}) {
        auto r = srv->req("GET", "/api/v1/devices", h);
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, "Denied\n");
        EXPECT_EQ(srv->req("PUT", "/api/v1/user", h, R"({"password":"0123456789"})").status, 401);
    }
    // Changing one's own password with an old credential must not bring the deleted record back.
    EXPECT_FALSE(db->GetUser("devs"));
}

// All requests use bearer tokens, so CSRF plays no part and a 401 is about rights alone. The cases
// share one database and run in order.
TEST_F(APITest, PermissionWrappers) {
    auto viewer = login("viewer", kViewerPassword);
    auto devs = login("devs", kViewerPassword);
    auto tpls = login("tpls", kViewerPassword);
    auto adm = admin();
    struct Case {
        const Session* who;
        std::string method, path, body;
        int status;
    } cases[] = {
        {&viewer, "GET", "/api/v1/devices", "", 200},
        {&viewer, "PUT", "/api/v1/devices/D", "{}", 401},
        {&viewer, "POST", "/api/v1/templates", R"({"op":"set"})", 401},
        {&viewer, "GET", "/api/v1/users", "", 401},
        {&devs, "PUT", "/api/v1/devices/D/tags/x", "", 204},
        {&devs, "POST", "/api/v1/templates", R"({"op":"set"})", 401},
        // Deleting a tag needs both rights.
        {&devs, "DELETE", "/api/v1/tags/x", "", 401},
        {&tpls, "DELETE", "/api/v1/tags/x", "", 401},
        {&adm, "DELETE", "/api/v1/tags/x", "", 204},
        {&tpls, "POST", "/api/v1/templates", R"({"op":"set"})", 200},
        {&adm, "GET", "/api/v1/users", "", 200},
    };
    for (auto& c : cases) {
        auto r = srv->req(c.method, c.path, c.who->bearerHeaders(), c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        if (c.status == 401) {
            EXPECT_EQ(r.body, "Unauthorized\n");
        }
    }
}

TEST_F(APITest, LogoutClearsTheSessionButNotTheToken) {
    auto s = admin();
    // Only POST logs out; a GET, which a mere link can cause, is refused.
    EXPECT_EQ(srv->req("GET", "/api/v1/logout", s.sessionHeaders()).status, 405);
    auto r = srv->req("POST", "/api/v1/logout", s.sessionHeaders());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"result\":\"ok\"}\n");
    auto sc = findSetCookie(r, "tavro-session");
    ASSERT_TRUE(sc);
    EXPECT_TRUE(hasAttr(*sc, "HttpOnly"));
    // Acts as a browser would after the logout: it takes the cookie from the answer but still has
    // the old CSRF token.
    Session cleared = s;
    cleared.cookie = cookiePair(*sc);
    EXPECT_EQ(srv->req("GET", "/api/v1/devices", cleared.sessionHeaders()).status, 401);
    // A cleared session must not pass by matching an empty CSRF token with an empty header.
    EXPECT_EQ(srv->req("GET", "/api/v1/devices", {{"Cookie", cleared.cookie}, {"X-CSRF-Token", ""}}).status, 401);
    // The bearer token lives on, and logout without a cookie still answers ok.
    r = srv->req("POST", "/api/v1/logout", s.bearerHeaders());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"result\":\"ok\"}\n");
}

TEST_F(APITest, CurrentUserReadAndEdit) {
    auto s = login("devs", kViewerPassword);
    auto r = srv->req("GET", "/api/v1/user", s.sessionHeaders());
    ASSERT_EQ(r.status, 200);
    auto v = parseJSON(r.body);
    EXPECT_EQ(v->find("userID")->asString(), "devs");
    // The password hash must not leave the server, not even to its owner.
    EXPECT_EQ(v->find("hash"), nullptr);
    EXPECT_TRUE(v->find("permissions")->find("editDevices")->asBool());

    auto before = db->GetUser("devs").value();
    // Keys are matched without regard to case. The permissions in the body are ignored without an
    // error, so users cannot raise their own rights; the comparison with `before` checks this.
    r = srv->req("PUT", "/api/v1/user", s.sessionHeaders(), R"({"Name":"New Name","EMAIL":"n@example.invalid","permissions":{"editUsers":true}})");
    EXPECT_EQ(r.status, 204) << r.body;
    auto after = db->GetUser("devs").value();
    EXPECT_EQ(after.Name, "New Name");
    EXPECT_EQ(after.Email, "n@example.invalid");
    EXPECT_EQ(after.Hash, before.Hash);
    EXPECT_EQ(after.Permissions, before.Permissions);
    EXPECT_EQ(after.CreatedAt, before.CreatedAt);

    // Nine characters are too few and ten are enough.
    r = srv->req("PUT", "/api/v1/user", s.sessionHeaders(), R"({"password":"123456789"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "password too short\n");
    r = srv->req("PUT", "/api/v1/user", s.sessionHeaders(), R"({"password":"1234567890"})");
    EXPECT_EQ(r.status, 204);
    login("devs", "1234567890");
    EXPECT_EQ(srv->req("DELETE", "/api/v1/user", s.sessionHeaders()).status, 405);
    // A 500 rather than a 401: the session made before the password change is still accepted, and
    // it is the body that fails.
    EXPECT_EQ(srv->req("PUT", "/api/v1/user", s.sessionHeaders(), "not json").status, 500);
}

}  // namespace
}  // namespace tavro::testing

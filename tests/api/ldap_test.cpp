// The directory authenticator against a real slapd on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "api/ldap.hpp"
#include "common/format.hpp"
#include "common/json.hpp"
#include "common/workers.hpp"
#include "eventually.hpp"
#include "harness.hpp"
#include "runco.hpp"
#include "silentport.hpp"
#include "slapdserver.hpp"
#include "store/ramdb.hpp"
#include "tempdir.hpp"

namespace tavro::testing {
namespace {

// Users shaped like Active Directory accounts (sAMAccountName) and plain
// inetOrgPerson entries.
const std::string kEntries =
    "dn: uid=jdoe,dc=tavro,dc=test\nobjectClass: inetOrgPerson\nobjectClass: testAccount\nuid: jdoe\ncn: Jane Doe\nsn: Doe\n"
    "givenName: Jane\ndisplayName: Jane Doe (IT)\nmail: jane@tavro.test\nsAMAccountName: JDoe\nuserPassword: jane-pass\n\n"
    "dn: uid=ann,dc=tavro,dc=test\nobjectClass: inetOrgPerson\nobjectClass: testAccount\nuid: ann\ncn: Ann\nsn: Lee\n"
    "givenName: Ann\nmail: ann@tavro.test\nsAMAccountName: ann\nuserPassword: ann-pass\n\n"
    "dn: uid=smith,dc=tavro,dc=test\nobjectClass: inetOrgPerson\nuid: smith\ncn: Smith\nsn: Smith\nmail: smith@tavro.test\n"
    "userPassword: smith-pass\n\n"
    "dn: uid=star,dc=tavro,dc=test\nobjectClass: inetOrgPerson\nobjectClass: testAccount\nuid: star\ncn: Star\nsn: Star\n"
    "sAMAccountName: st*r)\nuserPassword: star-pass\n\n"
    "dn: uid=stars,dc=tavro,dc=test\nobjectClass: inetOrgPerson\nobjectClass: testAccount\nuid: stars\ncn: Stars\nsn: Stars\n"
    "sAMAccountName: stabr)\nuserPassword: star-pass\n\n"
    "dn: uid=dup1,dc=tavro,dc=test\nobjectClass: inetOrgPerson\nuid: dup1\ncn: Dup\nsn: One\nmail: dup@tavro.test\n"
    "userPassword: dup-pass\n\n"
    "dn: uid=dup2,dc=tavro,dc=test\nobjectClass: inetOrgPerson\nuid: dup2\ncn: Dup\nsn: Two\nmail: dup@tavro.test\n"
    "userPassword: dup-pass\n\n";

// The CA and the slapd are shared by the whole suite, while gtest builds a new fixture object for
// each test, so the log starts empty. That object must outlive the LDAPAuth built from settings(),
// whose log callback writes into it.
class LDAPLogin : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The CA has to exist first and go last, because the server is built on a reference to it.
        // The path for LDAPTLS_CACERT then comes from the server, and must be set before the first
        // TLS login in this process.
        ca = new TestCA();
        slapd = new Slapd(*ca, kEntries);
        // libldap reads its TLS settings from the environment once.
        setenv("LDAPTLS_CACERT", slapd->caFile().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete slapd;
        delete ca;
    }
    void SetUp() override { ASSERT_TRUE(slapd->ok()) << slapd->log(); }

    // A working configuration for the shared slapd; a test changes single fields before it builds
    // the LDAPAuth. The order of the servers matters where a dead one is put first.
    LDAPSettings settings(std::vector<std::string> servers) {
        LDAPSettings s;
        s.servers = std::move(servers);
        s.bindUser = Slapd::kServiceDN;
        s.bindPassword = Slapd::kServicePassword;
        s.searchBaseDN = Slapd::kBase;
        s.timeoutSeconds = 10;
        s.log = [this](std::string_view l) {
            std::lock_guard lk(mu);
            logged += std::string(l) + "\n";
        };
        return s;
    }
    // Returns a copy made under the lock. The text grows through the whole test, so finding out
    // whether one call logged something means comparing before and after.
    std::string log() {
        std::lock_guard lk(mu);
        return logged;
    }

    static TestCA* ca;
    static Slapd* slapd;
    std::mutex mu;
    std::string logged;
};
TestCA* LDAPLogin::ca = nullptr;
Slapd* LDAPLogin::slapd = nullptr;

TEST(LDAPFilter, EscapesTheSpecialCharacters) {
    EXPECT_EQ(escapeLDAPFilter("plain.user@x"), "plain.user@x");
    // Each special character turns into a backslash and two hex digits, and the text goes on
    // directly after them: "*" is 2a, so "*b" gives "\2ab", which reads as the escape \2a and a
    // plain b.
    EXPECT_EQ(escapeLDAPFilter("a*b(c)d\\e"), "a\\2ab\\28c\\29d\\5ce");
    EXPECT_EQ(escapeLDAPFilter(std::string("n\0ul", 4)), "n\\00ul");
    EXPECT_EQ(escapeLDAPFilter("jörg"), "jörg");
}

// Plain LDAP, StartTLS and LDAPS, each with a refusing server first.
TEST_F(LDAPLogin, EveryTransportWithAFirstServerThatRefuses) {
    std::string refusing = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    struct Case {
        std::string name;
        std::string server;
        // StartTLS begins in clear on the plain port and upgrades there, so it shares ldap() with
        // the first row; LDAPS is encrypted from the start and needs the other port.
        bool tls, startTLS;
    } cases[] = {
        {"plain", slapd->ldap(), false, false},
        {"StartTLS", slapd->ldap(), false, true},
        {"LDAPS", slapd->ldaps(), true, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = settings({refusing, c.server});
        s.tls = c.tls;
        s.startTLS = c.startTLS;
        LDAPAuth auth(s);
        // The entry spells the name JDoe. The search filter looks at sAMAccountName and mail, not
        // at uid, so this login depends on the directory comparing the account name without regard
        // to case.
        auto st = auth.Authenticate("jdoe", "jane-pass");
        ASSERT_TRUE(st) << st.error().message() << "\n" << log();
        // Cached under the login's ID and under the directory's account name.
        for (std::string id : {"jdoe", "JDoe"}) {
            auto u = auth.GetUser(id);
            ASSERT_TRUE(u) << id;
            EXPECT_EQ(u->UserID, "JDoe");
            // displayName wins over the given name and surname, which would have made "Jane Doe".
            EXPECT_EQ(u->Name, "Jane Doe (IT)");
            EXPECT_EQ(u->Email, "jane@tavro.test");
            EXPECT_TRUE(u->Permissions.EditDevices && u->Permissions.EditTemplates && !u->Permissions.EditUsers);
            EXPECT_TRUE(u->Hash.empty());
        }
        // An ID that never logged in is not found. A cached user does not stand in for the bind
        // either: after a good login, the wrong password is still refused.
        EXPECT_FALSE(auth.GetUser("jdoe2"));
        EXPECT_FALSE(auth.Authenticate("jdoe", "wrong-pass"));
    }
}

// A server whose certificate the trust store does not vouch for, or one
// named otherwise than its certificate, is not used.
TEST_F(LDAPLogin, TLSVerifiesTheServer) {
    TestCA other;
    Slapd stranger(other, "");
    ASSERT_TRUE(stranger.ok()) << stranger.log();
    for (bool ldaps : {true, false}) {
        SCOPED_TRACE(ldaps ? "LDAPS" : "StartTLS");
        auto s = settings({ldaps ? stranger.ldaps() : stranger.ldap()});
        s.tls = ldaps;
        s.startTLS = !ldaps;
        LDAPAuth auth(s);
        EXPECT_FALSE(auth.Authenticate("jdoe", "jane-pass"));
        // The stranger has no entries, so the login would fail even over an accepted connection.
        // The log line shows that it already failed at connecting, before a bind or a search.
        EXPECT_NE(log().find("LDAP server connection: "), std::string::npos) << log();
    }
    // A trusted certificate, but for 127.0.0.1 only, reached as "localhost".
    auto s = settings({"localhost:" + slapd->ldaps().substr(slapd->ldaps().rfind(':') + 1)});
    s.tls = true;
    LDAPAuth auth(s);
    EXPECT_FALSE(auth.Authenticate("jdoe", "jane-pass"));
}

TEST_F(LDAPLogin, LoginsAndTheUserMadeOfTheEntry) {
    // One authenticator serves all rows, so what an earlier row cached is still there: ann's wrong
    // password is tried after her good one and must be refused all the same.
    LDAPAuth auth(settings({slapd->ldap()}));
    struct Case {
        std::string login, password;
        bool ok;
        // What GetUser must return after a good login. Without a displayName the name is given
        // name plus surname, "Ann" and "Lee" making "Ann Lee"; a mail address the entry lacks
        // leaves the field empty, as with st*r).
        std::string userID, name, email;
        std::string logged;  // a line the log must hold
    } cases[] = {
        {"jane@tavro.test", "jane-pass", true, "JDoe", "Jane Doe (IT)", "jane@tavro.test", ""},
        {"ann", "ann-pass", true, "ann", "Ann Lee", "ann@tavro.test", ""},
        // No account name: the login's ID; only "sn": no name.
        {"smith@tavro.test", "smith-pass", true, "smith@tavro.test", "", "smith@tavro.test", ""},
        // "*" and ")" match only themselves.
        {"st*r)", "star-pass", true, "st*r)", "", "", ""},
        {"st*", "star-pass", false, "", "", "", "LDAP search for (|(sAMAccountName=st\\2a)(mail=st\\2a)): found 0 entries"},
        {"dup@tavro.test", "dup-pass", false, "", "", "", "LDAP search for (|(sAMAccountName=dup@tavro.test)(mail=dup@tavro.test)): found 2 entries"},
        {"ann", "wrong", false, "", "", "", "LDAP bind for uid=ann,dc=tavro,dc=test: LDAP Result Code 49 \"Invalid credentials\""},
        {"nobody", "x", false, "", "", "", "found 0 entries"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.login);
        auto st = auth.Authenticate(c.login, c.password);
        EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().message()) << "\n" << log();
        if (!c.logged.empty()) {
            EXPECT_NE(log().find(c.logged), std::string::npos) << log();
        }
        if (!c.ok) continue;
        auto u = auth.GetUser(c.login);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->UserID, c.userID);
        EXPECT_EQ(u->Name, c.name);
        EXPECT_EQ(u->Email, c.email);
        EXPECT_TRUE(auth.GetUser(c.userID));
    }
    // An empty password never reaches the directory, where it would be an
    // unauthenticated bind that succeeds.
    std::string before = log();
    EXPECT_FALSE(auth.Authenticate("ann", ""));
    EXPECT_EQ(log(), before);
    // Lookups by mail and reset tokens are not offered here: even ann, who is cached with this
    // very address, is not found by it.
    EXPECT_FALSE(auth.GetUserByEmail("ann@tavro.test"));
    EXPECT_FALSE(auth.NewResetToken("ann"));
    EXPECT_FALSE(auth.CheckResetToken("x"));
}

TEST_F(LDAPLogin, ServiceAccountAndSearchFailures) {
    // Each configuration is broken in one place, so the login stops at a different step. Here it
    // is the service account's own bind: code 49 means invalid credentials, and the DN in the
    // message tells it from a failed bind of ann.
    auto badBind = settings({slapd->ldap()});
    badBind.bindPassword = "wrong";
    EXPECT_FALSE(LDAPAuth(badBind).Authenticate("ann", "ann-pass"));
    EXPECT_NE(log().find(std::string("LDAP bind for ") + Slapd::kServiceDN + ": LDAP Result Code 49"), std::string::npos) << log();

    auto badBase = settings({slapd->ldap()});
    // This time the bind succeeds and the search fails. Code 32 is noSuchObject: the base itself
    // does not exist, which is reported as an error, unlike a search that finds 0 entries.
    badBase.searchBaseDN = "dc=elsewhere,dc=test";
    EXPECT_FALSE(LDAPAuth(badBase).Authenticate("ann", "ann-pass"));
    EXPECT_NE(log().find("LDAP search for (|(sAMAccountName=ann)(mail=ann)): LDAP Result Code 32"), std::string::npos) << log();

    auto none = settings({"127.0.0.1:" + std::to_string(freeLoopbackPort())});
    EXPECT_FALSE(LDAPAuth(none).Authenticate("ann", "ann-pass"));
    EXPECT_NE(log().find("LDAP server connection: ldap://127.0.0.1:"), std::string::npos) << log();
}

// A directory that accepts connections and never answers: every transport
// gives up when the log-in's time is over, with the library's timeout.
TEST(LDAPStall, ALoginEndsWhenItsTimeIsOver) {
    SilentPort silent;
    ASSERT_TRUE(silent.ok());
    struct Case {
        const char* name;
        bool tls, startTLS;
        // Where the silence is noticed depends on the transport. A plain connection is complete
        // once TCP accepts it, so the first wait is for the answer to the bind; StartTLS and LDAPS
        // need the server to speak during connecting. Code -5 is libldap's own timeout, not a
        // server's result.
        const char* logged;
    } cases[] = {
        {"plain", false, false, "LDAP bind for cn=service: LDAP Result Code -5 \"Timed out\""},
        {"StartTLS", false, true, "LDAP server connection: ldap://127.0.0.1:"},
        {"LDAPS", true, false, "LDAP server connection: ldaps://127.0.0.1:"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string logged;
        LDAPSettings s;
        s.servers = {silent.address()};
        s.bindUser = "cn=service";
        s.bindPassword = "pw";
        s.tls = c.tls;
        s.startTLS = c.startTLS;
        s.timeoutSeconds = 1;
        s.log = [&](std::string_view l) { logged += std::string(l) + "\n"; };
        auto st = LDAPAuth(s).Authenticate("ann", "ann-pass");
        ASSERT_FALSE(st);
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        EXPECT_NE(st.error().message().find("Timed out"), std::string::npos) << st.error().message();
    }
}

// With TLS, a first server that never answers fails at connecting, within
// its share of the time, and the next server still gets its turn.
TEST_F(LDAPLogin, ASilentFirstServerLeavesTimeForTheNext) {
    SilentPort silent;
    ASSERT_TRUE(silent.ok());
    // Plain LDAP is left out: there the silent server counts as connected and the time runs out in
    // the bind, as the test above shows.
    for (bool ldaps : {false, true}) {
        SCOPED_TRACE(ldaps ? "LDAPS" : "StartTLS");
        auto s = settings({silent.address(), ldaps ? slapd->ldaps() : slapd->ldap()});
        s.tls = ldaps;
        s.startTLS = !ldaps;
        // Two seconds for the whole login: if the first server could use them all, nothing would
        // be left for the slapd that holds jdoe.
        s.timeoutSeconds = 2;
        LDAPAuth auth(s);
        auto st = auth.Authenticate("jdoe", "jane-pass");
        EXPECT_TRUE(st) << st.error().message() << "\n" << log();
    }
}

// The directory behind a stalled LDAP server, except for one user it knows
// without asking: that user's requests, and the user's log-in, need no
// answer from the directory.
class StalledDirectory : public Auther {
public:
    explicit StalledDirectory(LDAPSettings s) : ldap_(std::move(s)) {}
    bool AuthIsExternal() override { return true; }
    Status Authenticate(std::string_view userID, std::string_view password) override {
        // Accepts any password and returns before ldap_ is touched, so this login costs no wait.
        if (userID == "known") return {};
        return ldap_.Authenticate(userID, password);
    }
    Result<User> GetUser(std::string_view userID) override {
        if (userID != "known") return fail(errNotFound);
        User u;
        u.UserID = "known";
        u.Permissions.EditDevices = true;
        return u;
    }
    Result<User> GetUserByEmail(std::string_view) override { return fail(errNotFound); }
    Result<std::string> NewResetToken(std::string_view) override { return fail("not implemented"); }
    Result<std::string> CheckResetToken(std::string_view) override { return fail("not implemented"); }

private:
    LDAPAuth ldap_;
};

// Log-ins that wait on the directory hold threads of their own: while they
// wait, other users' requests and the database write go on, and a log-in
// beyond the directory's queue is refused at once.
TEST(LDAPStall, OtherWorkGoesOnWhileTheDirectoryIsSilent) {
    SilentPort silent;
    ASSERT_TRUE(silent.ok());
    TempDir dir("tavro-ldapstall-");
    auto db = newRAMDB(dir.file("tavro.db"), "").value();
    // Several logins run at once and report through one callback, so ldapLog is locked. Both are
    // declared before the server and are therefore destroyed after it.
    std::mutex mu;
    std::string ldapLog;
    LDAPSettings s;
    s.servers = {silent.address()};
    s.bindUser = "cn=service";
    s.bindPassword = "pw";
    // This is the window for the middle of the test: the requests made there have to finish before
    // the first waiting login times out.
    s.timeoutSeconds = 5;
    s.log = [&](std::string_view l) {
        std::lock_guard lk(mu);
        ldapLog += std::string(l) + "\n";
    };
    APIOptions o;
    o.db = db;
    o.auth = std::make_shared<StalledDirectory>(s);
    APIServer srv(std::move(o));
    ASSERT_EQ(srv.startError, "");
    auto loginBody = [](const std::string& u) { return strprintf(R"({"userID":%q,"password":"some password"})", u); };

    auto known = srv.req("POST", "/api/v1/login", {}, loginBody("known"));
    ASSERT_EQ(known.status, 200) << known.body;
    HeaderList bearer{{"Authorization", "Bearer " + parseJSON(known.body)->find("token")->asString()}};

    // Each from an address of its own, so that the login throttle lets all through.
    auto from = [](int i) { return ClientOptions{.sourceAddress = "127.0.1." + std::to_string(i + 1)}; };
    // Sized before the threads start: each writes its own element and the vector never moves, so
    // no lock is needed, and the results are read after the joins.
    std::vector<int> stalledStatus(kDirectoryCallLimit);
    // Declared after everything the threads use, so that if an assertion returns early, the
    // jthreads are joined before the server and the results go away.
    std::vector<std::jthread> stalled;
    for (int i = 0; i < kDirectoryCallLimit; ++i)
        stalled.emplace_back([&, i] { stalledStatus[i] = srv.req("POST", "/api/v1/login", {}, loginBody("user" + std::to_string(i)), from(i)).status; });
    // The extra login may go out only when each place is taken; sent earlier, it could get a place
    // itself and wait instead of being refused.
    ASSERT_TRUE(eventually([] { return directoryCalls().load() == kDirectoryCallLimit; }, std::chrono::seconds(5)));

    // Meanwhile: a further log-in is turned away, the known user's requests
    // are served, and the database is written.
    auto extra = srv.req("POST", "/api/v1/login", {}, loginBody("extra"), from(100));
    EXPECT_EQ(extra.status, 401);
    EXPECT_EQ(srv.req("GET", "/api/v1/devices", bearer).status, 200);
    EXPECT_EQ(srv.req("PUT", "/api/v1/devices/DEV-1", bearer, R"({"label":"one"})").status, 200);
    // The write goes through offload(), so it would be stuck if the waiting logins held the
    // threads it needs.
    auto written = runOwnContext(offload([db] { return db->WriteNow(); }));
    EXPECT_TRUE(written) << written.error().message();
    EXPECT_TRUE(std::filesystem::exists(dir.file("tavro.db")));
    EXPECT_EQ(directoryCalls().load(), kDirectoryCallLimit) << "all of this was done while the directory kept its log-ins waiting";

    for (auto& t : stalled) t.join();
    for (int st : stalledStatus) EXPECT_EQ(st, 401);
    // Each login has given its place back after failing, so later ones would not be turned away.
    EXPECT_EQ(directoryCalls().load(), 0);
    auto lines = srv.logLines();
    auto has = [&](const std::string& start) {
        return std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(start); });
    };
    EXPECT_TRUE(has("Refusing the login of \"extra\": 8 logins are already waiting for the directory"));
    EXPECT_TRUE(has("Failed login attempt for \"user0\" from 127.0.1.1:"));
    std::lock_guard lk(mu);
    EXPECT_NE(ldapLog.find("LDAP bind for cn=service: LDAP Result Code -5 \"Timed out\""), std::string::npos) << ldapLog;
}

}  // namespace
}  // namespace tavro::testing

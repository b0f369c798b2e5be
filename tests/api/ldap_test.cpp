// The directory authenticator against a real slapd on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "api/ldap.hpp"
#include "slapdserver.hpp"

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

class LDAPLogin : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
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
        auto st = auth.Authenticate("jdoe", "jane-pass");
        ASSERT_TRUE(st) << st.error().message() << "\n" << log();
        // Cached under the login's ID and under the directory's account name.
        for (std::string id : {"jdoe", "JDoe"}) {
            auto u = auth.GetUser(id);
            ASSERT_TRUE(u) << id;
            EXPECT_EQ(u->UserID, "JDoe");
            EXPECT_EQ(u->Name, "Jane Doe (IT)");
            EXPECT_EQ(u->Email, "jane@tavro.test");
            EXPECT_TRUE(u->Permissions.EditDevices && u->Permissions.EditTemplates && !u->Permissions.EditUsers);
            EXPECT_TRUE(u->Hash.empty());
        }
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
        EXPECT_NE(log().find("LDAP server connection: "), std::string::npos) << log();
    }
    // A trusted certificate, but for 127.0.0.1 only, reached as "localhost".
    auto s = settings({"localhost:" + slapd->ldaps().substr(slapd->ldaps().rfind(':') + 1)});
    s.tls = true;
    LDAPAuth auth(s);
    EXPECT_FALSE(auth.Authenticate("jdoe", "jane-pass"));
}

TEST_F(LDAPLogin, LoginsAndTheUserMadeOfTheEntry) {
    LDAPAuth auth(settings({slapd->ldap()}));
    struct Case {
        std::string login, password;
        bool ok;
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
        if (!c.logged.empty()) EXPECT_NE(log().find(c.logged), std::string::npos) << log();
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
    EXPECT_FALSE(auth.GetUserByEmail("ann@tavro.test"));
    EXPECT_FALSE(auth.NewResetToken("ann"));
    EXPECT_FALSE(auth.CheckResetToken("x"));
}

TEST_F(LDAPLogin, ServiceAccountAndSearchFailures) {
    auto badBind = settings({slapd->ldap()});
    badBind.bindPassword = "wrong";
    EXPECT_FALSE(LDAPAuth(badBind).Authenticate("ann", "ann-pass"));
    EXPECT_NE(log().find(std::string("LDAP bind for ") + Slapd::kServiceDN + ": LDAP Result Code 49"), std::string::npos) << log();

    auto badBase = settings({slapd->ldap()});
    badBase.searchBaseDN = "dc=elsewhere,dc=test";
    EXPECT_FALSE(LDAPAuth(badBase).Authenticate("ann", "ann-pass"));
    EXPECT_NE(log().find("LDAP search for (|(sAMAccountName=ann)(mail=ann)): LDAP Result Code 32"), std::string::npos) << log();

    auto none = settings({"127.0.0.1:" + std::to_string(freeLoopbackPort())});
    EXPECT_FALSE(LDAPAuth(none).Authenticate("ann", "ann-pass"));
    EXPECT_NE(log().find("LDAP server connection: ldap://127.0.0.1:"), std::string::npos) << log();
}

}  // namespace
}  // namespace tavro::testing

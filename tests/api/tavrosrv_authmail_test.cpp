// The real tavrosrv: a password reset by mail through a small SMTP server
// with STARTTLS, and logins against a real slapd.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/format.hpp"
#include "common/json.hpp"
#include "slapdserver.hpp"
#include "smtpreceiver.hpp"
#include "tavrosrv_process.hpp"
#include "tempdir.hpp"
#include "testca.hpp"

namespace tavro::testing {
namespace {

using namespace std::chrono_literals;

// Two tests each start a real server and check its HTTP answers together with its log and, in the
// mail test, the messages that a small SMTP receiver caught. The SMTP receiver or slapd is set up
// first, because the server's arguments and environment need its port and CA file. Tokens from
// login answers feed later bearer requests, and the mail test takes another token out of the
// mailed link.
const std::string kAdminPassword = "authmail-admin-secret";

std::string loginBody(const std::string& user, const std::string& pw) {
    return strprintf(R"({"userID":%q,"password":%q})", user, pw);
}

// Gives an empty string when the body is not JSON, not an object or has no token; callers then
// send a bearer header without one.
std::string tokenOf(const HTTPResult& r) {
    auto v = parseJSON(r.body);
    return v && v->isObject() && v->find("token") ? v->find("token")->asString() : std::string();
}

TEST(TavrosrvMail, ForgottenPasswordMailAndTokenLogin) {
    TempDir dir("tavrosrv-mail-");
    TestCA ca;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // server starts with it as SSL_CERT_FILE.
    std::ofstream(dir.file("ca.pem")) << ca.certPEM();
    auto cert = ca.issue("localhost", "DNS:localhost,IP:127.0.0.1");
    SMTPReceiver smtp({.certPEM = cert.certPEM, .keyPEM = cert.keyPEM});
    ASSERT_NE(smtp.port(), 0);
    TavrosrvProcess srv(dir.path(),
                        {"--initial-admin-password", kAdminPassword, "--smtp-server=localhost:" + std::to_string(smtp.port()),
                         "--smtp-user=mailer@tavro.test", "--smtp-password=mail-secret", "--smtp-from=tavro@tavro.test",
                         "--external-url=https://tavro.test:2525"},
                        {"SSL_CERT_FILE=" + dir.file("ca.pem")});
    uint16_t port = srv.waitForPort();
    ASSERT_NE(port, 0) << srv.log();
    HeaderList admin{{"Authorization", "Bearer " + tokenOf(httpRequest(port, "POST", "/api/v1/login", {}, loginBody("admin", kAdminPassword)))}};

    ASSERT_EQ(httpRequest(port, "PUT", "/api/v1/users/jane", admin, R"({"password":"jane-password-1","email":"jane@tavro.test"})").status, 204);
    ASSERT_EQ(httpRequest(port, "PUT", "/api/v1/users/bob", admin, R"({"password":"bob-password-1"})").status, 204);
    // Addresses that would add header lines or recipients are not stored.
    auto r = httpRequest(port, "PUT", "/api/v1/users/eve", admin, R"({"password":"eve-password-1","email":"eve@tavro.test\r\nBcc: x@evil.test"})");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("holds a line break"), std::string::npos) << r.body;
    r = httpRequest(port, "PUT", "/api/v1/user", admin, R"({"email":"admin@tavro.test\nBcc: x@evil.test"})");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(httpRequest(port, "GET", "/api/v1/users/eve", admin).status, 500);

    // Every request gets the same answer, whoever it names.
    int mails = 0;
    // JANE, the address and its other casing all lead to jane; nobody has no account and bob has
    // no address. The flags add as 0 or 1, so mails ends at 3.
    for (auto [name, mailed] : std::vector<std::pair<std::string, bool>>{
             {"JANE", true}, {"jane@tavro.test", true}, {"Jane@Tavro.Test", true}, {"nobody", false}, {"bob", false}}) {
        SCOPED_TRACE(name);
        auto f = httpRequest(port, "POST", "/api/v1/forgot", {}, strprintf(R"({"userID":%q})", name));
        EXPECT_EQ(f.status, 200);
        EXPECT_EQ(f.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(f.body, "{\"sent\":\"maybe\"}\n");
        mails += mailed;
    }
    // Only the log tells the cases apart: nobody fails at the lookup, while bob is found and fails
    // at the sending.
    EXPECT_TRUE(srv.waitForLog("Password reset request lookup failure for \"nobody\": "));
    EXPECT_TRUE(srv.waitForLog("Failed to send password reset token for \"bob\": "));
    ASSERT_TRUE(smtp.waitForSessions(mails)) << srv.log();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(srv.waitForLog("Sent password reset token for \"jane\""));

    EXPECT_EQ(httpRequest(port, "GET", "/api/v1/forgot").status, 405);
    EXPECT_EQ(httpRequest(port, "POST", "/api/v1/forgot", {}, "[]").status, 400);

    auto sessions = smtp.sessions();
    ASSERT_EQ(sessions.size(), 3u);
    std::string token;
    for (auto& s : sessions) {
        EXPECT_TRUE(s.tls && s.authOverTLS);
        // SASL PLAIN is an empty identity, NUL, user, NUL, password: 1 + 17 + 1 + 11 = 30 bytes.
        // The length must be given, as a plain C string would end at the first NUL and compare as
        // empty.
        EXPECT_EQ(s.authDecoded, std::string("\0mailer@tavro.test\0mail-secret", 30));
        EXPECT_EQ(s.mailFrom, "<tavro@tavro.test>");
        EXPECT_EQ(s.rcptTo, "<jane@tavro.test>");
        EXPECT_TRUE(s.data.starts_with("Subject: Tavro password reset\r\nFrom: Tavro <tavro@tavro.test>\r\nTo: jane@tavro.test\r\n"
                                       "X-Tavro-Version: "))
            << s.data;
        std::string link = "\r\n    https://tavro.test:2525/#/token/";
        auto at = s.data.find(link);
        ASSERT_NE(at, std::string::npos) << s.data;
        // The token runs from the end of the link prefix to the line end. Without a line end the
        // rest of the mail is taken, which is left to the size check. Each pass overwrites token,
        // so the login below uses the last session's.
        token = s.data.substr(at + link.size(), s.data.find("\r\n", at + link.size()) - at - link.size());
        EXPECT_EQ(token.size(), 43u) << token;
    }
    // The link logs in once.
    r = httpRequest(port, "POST", "/api/v1/login", {}, strprintf(R"({"token":%q})", token));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(r.headerValues("Set-Cookie").empty());
    EXPECT_EQ(httpRequest(port, "POST", "/api/v1/login", {}, strprintf(R"({"token":%q})", token)).status, 401);
}

TEST(TavrosrvLDAP, DirectoryLoginsSessionsAndTokens) {
    TempDir dir("tavrosrv-ldap-");
    TestCA ca;
    // uid and sAMAccountName differ in case (jdoe, JDoe), so the log lines below show which of the
    // two names the account.
    Slapd slapd(ca,
                "dn: uid=jdoe,dc=tavro,dc=test\nobjectClass: inetOrgPerson\nobjectClass: testAccount\nuid: jdoe\ncn: Jane Doe\n"
                "sn: Doe\ngivenName: Jane\nmail: jane@tavro.test\nsAMAccountName: JDoe\nuserPassword: jane-pass\n\n");
    ASSERT_TRUE(slapd.ok()) << slapd.log();
    // Nothing listens on this port, so the first --ldap-server refuses the connection and logins
    // depend on the server going on to the second.
    std::string refusing = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    TavrosrvProcess srv(dir.path(),
                        {"--ldap-server", refusing, "--ldap-server", slapd.ldap(), "--ldap-use-starttls",
                         "--ldap-bind-user", Slapd::kServiceDN, "--ldap-bind-password", Slapd::kServicePassword,
                         "--ldap-search-base", Slapd::kBase, "--ldap-search-pattern", "(|(uid=%s)(mail=%s))"},
                        {"LDAPTLS_CACERT=" + slapd.caFile()});
    uint16_t port = srv.waitForPort();
    ASSERT_NE(port, 0) << srv.log();

    EXPECT_EQ(httpRequest(port, "POST", "/api/v1/login", {}, loginBody("jdoe", "wrong")).status, 401);
    // The full DN shows that the search had found the entry before the bind failed; 49 is LDAP's
    // invalidCredentials.
    EXPECT_TRUE(srv.waitForLog("LDAP bind for uid=jdoe,dc=tavro,dc=test: LDAP Result Code 49"));
    EXPECT_TRUE(srv.waitForLog("Failed login attempt for \"jdoe\""));
    // Nobody is known before a login: no reset token either way.
    EXPECT_EQ(httpRequest(port, "POST", "/api/v1/forgot", {}, R"({"userID":"jdoe"})").body, "{\"sent\":\"maybe\"}\n");
    EXPECT_TRUE(srv.waitForLog("Password reset request lookup failure for \"jdoe\": not implemented"));

    // By e-mail address: the account is "JDoe", which the token carries.
    auto r = httpRequest(port, "POST", "/api/v1/login", {}, loginBody("Jane@Tavro.Test", "jane-pass"));
    ASSERT_EQ(r.status, 200) << r.body << srv.log();
    HeaderList bearer{{"Authorization", "Bearer " + tokenOf(r)}};
    EXPECT_EQ(httpRequest(port, "GET", "/api/v1/devices", bearer).status, 200);
    EXPECT_EQ(httpRequest(port, "PUT", "/api/v1/devices/DEV1", bearer, "{}").status, 200);
    EXPECT_EQ(httpRequest(port, "GET", "/api/v1/users", bearer).status, 401);
    // The browser session works too.
    std::string cookies, csrf;
    // Keeps only name=value of each cookie, dropping the attributes after the first semicolon, and
    // joins the pairs into one Cookie header.
    for (auto& c : r.headerValues("Set-Cookie")) {
        std::string pair = c.substr(0, c.find(';'));
        cookies += (cookies.empty() ? "" : "; ") + pair;
        if (pair.starts_with("tavro-csrf-token=")) csrf = pair.substr(pair.find('=') + 1);
    }
    // No Authorization header goes along, so the cookies and the CSRF token alone must carry the
    // request.
    EXPECT_EQ(httpRequest(port, "GET", "/api/v1/devices/DEV1", {{"Cookie", cookies}, {"X-CSRF-Token", csrf}}).status, 200);

    EXPECT_EQ(httpRequest(port, "POST", "/api/v1/forgot", {}, R"({"userID":"jane@tavro.test"})").body, "{\"sent\":\"maybe\"}\n");
    // The login made the account known: the lookup that failed for jdoe above now succeeds, and
    // the request fails a step later, at creating the token.
    EXPECT_TRUE(srv.waitForLog("Failed to create password reset token for \"JDoe\": not implemented")) << srv.log();
}

}  // namespace
}  // namespace tavro::testing

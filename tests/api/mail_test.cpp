// The reset mail and its delivery, against a small SMTP server on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "api/internal.hpp"
#include "api/mail.hpp"
#include "smtpreceiver.hpp"
#include "tempdir.hpp"
#include "testca.hpp"

namespace tavro::testing {
namespace {

using api::renderForgottenPassword;
using api::sendEmail;

// Splits at line feeds and drops them. An empty line in the middle is kept, but a final line feed
// adds no empty line after it: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
    if (at < text.size()) out.push_back(text.substr(at));
    return out;
}

TEST(ResetMail, HeaderLinkAndWrappedBody) {
    EmailConfig cfg{"mail.example.com:587", "tavro@example.com", "pw", "tavro@example.com", "https://tavro.example.com:2525"};
    auto msg = renderForgottenPassword(cfg, "jane@example.com", "TOKENabc123");
    ASSERT_TRUE(msg) << msg.error().message();
    EXPECT_TRUE(msg->starts_with("Subject: Tavro password reset\n"
                                 "From: Tavro <tavro@example.com>\n"
                                 "To: jane@example.com\n"
                                 "X-Tavro-Version: " +
                                 api::programVersion() + "\n\nHi!\n"))
        << *msg;
    // The link is the configured base URL, "/#/token/" and the token, indented on a line of its
    // own that the wrapping must leave whole: 4 + 30 + 9 + 11 = 54 characters here.
    EXPECT_NE(msg->find("\n    https://tavro.example.com:2525/#/token/TOKENabc123\n"), std::string::npos) << *msg;
    EXPECT_NE(msg->find("\nBest regards,\n  Tavro\n\n"), std::string::npos) << *msg;
    EXPECT_TRUE(msg->ends_with("  Tavro\n\n"));
    // The text keeps bare line feeds; turning them into CRLF is left to sendEmail, as the delivery
    // test shows.
    EXPECT_EQ(msg->find('\r'), std::string::npos);
    for (auto& line : linesOf(*msg)) EXPECT_LE(line.size(), 76u) << line;
}

// A CA the client trusts through OpenSSL's SSL_CERT_FILE, and a certificate
// for the loopback names.
class SMTPDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        caFile = dir.path() + "/ca.pem";
        // The stream is a temporary, closed at the end of the statement, so the file is written
        // out before a client opens it.
        std::ofstream(caFile) << ca.certPEM();
        setenv("SSL_CERT_FILE", caFile.c_str(), 1);
        cert = ca.issue("localhost", "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2");
    }
    // The directory with the file goes away with the fixture, so the variable must not outlive the
    // test.
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    EmailConfig config(const std::string& server) {
        return EmailConfig{server, "mailer@example.com", "s3cret pass", "tavro@example.com", "https://tavro.example.com"};
    }

    TempDir dir;
    TestCA ca;
    std::string caFile;
    CertPair cert;
};

TEST_F(SMTPDelivery, SendsOverSTARTTLSWithPlainAuthentication) {
    std::string message = "Subject: x\nTo: a@example.com\n\nline one\n.starts with a dot\n\n";
    for (std::string host : {"localhost", "127.0.0.2"}) {
        SCOPED_TRACE(host);
        SMTPReceiver other({.address = host == "localhost" ? "127.0.0.1" : host, .certPEM = cert.certPEM, .keyPEM = cert.keyPEM});
        ASSERT_NE(other.port(), 0);
        auto st = sendEmail(config(host + ":" + std::to_string(other.port())), "a@example.com", message);
        ASSERT_TRUE(st) << st.error().message();
        // The receiver records sessions on its side of the connection, so the test waits for one
        // before it reads.
        ASSERT_TRUE(other.waitForSessions(1));
        auto s = other.sessions().at(0);
        EXPECT_TRUE(s.tls);
        EXPECT_TRUE(s.authOverTLS);
        EXPECT_TRUE(s.authCommand.starts_with("AUTH PLAIN")) << s.authCommand;
        // AUTH PLAIN sends an empty authorization identity, the user and the password, split by
        // NULs: 1 + 18 + 1 + 11 = 31 bytes. The length is given because the literal would
        // otherwise end at its first NUL.
        EXPECT_EQ(s.authDecoded, std::string("\0mailer@example.com\0s3cret pass", 31));
        EXPECT_EQ(s.mailFrom, "<tavro@example.com>");
        EXPECT_EQ(s.rcptTo, "<a@example.com>");
        // CRLF line ends, and the dot-stuffed line.
        EXPECT_EQ(s.data, "Subject: x\r\nTo: a@example.com\r\n\r\nline one\r\n..starts with a dot\r\n\r\n");
    }
}

// Each server that must not get the mail, and what the sender says.
TEST_F(SMTPDelivery, RefusesWhatWouldLeakCredentialsOrSkipAuthentication) {
    TestCA stranger;
    CertPair untrusted = stranger.issue("localhost", "DNS:localhost,IP:127.0.0.1");
    struct Case {
        std::string name;
        SMTPReceiverOptions server;
        std::string host;  // what the configuration names
        std::string error;
        // Whether the client sent an AUTH command; false in each row, since the password has to
        // stay unsent when delivery is refused.
        bool authSeen;
    } cases[] = {
        {"no STARTTLS on a host that is not this one", {.address = "127.0.0.2", .startTLS = false}, "127.0.0.2",
         "offers no STARTTLS; credentials go only over TLS or to the local host", false},
        {"no AUTH at all", {.certPEM = cert.certPEM, .keyPEM = cert.keyPEM, .authMechanisms = ""}, "localhost",
         "offers no authentication", false},
        {"AUTH without PLAIN", {.certPEM = cert.certPEM, .keyPEM = cert.keyPEM, .authMechanisms = "LOGIN CRAM-MD5"}, "localhost",
         "mechanism", false},
        {"a certificate from another CA", {.certPEM = untrusted.certPEM, .keyPEM = untrusted.keyPEM}, "localhost", "certificate",
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SMTPReceiver rx(c.server);
        ASSERT_NE(rx.port(), 0);
        auto st = sendEmail(config(c.host + ":" + std::to_string(rx.port())), "a@example.com", "Subject: x\n\nbody\n");
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
        // The refusal comes after connecting, so a session is recorded even though no mail was
        // sent.
        ASSERT_TRUE(rx.waitForSessions(1));
        auto s = rx.sessions().at(0);
        EXPECT_EQ(!s.authCommand.empty(), c.authSeen) << s.authCommand;
        EXPECT_EQ(s.data, "");
    }
}

TEST_F(SMTPDelivery, PlainConnectionToThisHostAndAddressesWithLineBreaks) {
    SMTPReceiver rx({.startTLS = false});
    ASSERT_NE(rx.port(), 0);
    auto cfg = config("127.0.0.1:" + std::to_string(rx.port()));
    ASSERT_TRUE(sendEmail(cfg, "a@example.com", "Subject: x\n\nbody\n"));
    ASSERT_TRUE(rx.waitForSessions(1));
    EXPECT_FALSE(rx.sessions().at(0).tls);
    EXPECT_EQ(rx.sessions().at(0).authDecoded, std::string("\0mailer@example.com\0s3cret pass", 31));

    // An address that would add a header line or a recipient never gets a
    // connection made.
    for (std::string to : {"a@example.com\r\nBcc: b@example.com", "a@example.com\nX: y", "a@example.com\rX: y"}) {
        auto st = sendEmail(cfg, to, "Subject: x\n\nbody\n");
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().message().find("holds a line break"), std::string::npos) << st.error().message();
    }
    auto badFrom = cfg;
    // The sender's address is held to the same rule as the recipient's.
    badFrom.from = "tavro@example.com\nBcc: c@example.com";
    EXPECT_FALSE(sendEmail(badFrom, "a@example.com", "Subject: x\n\nbody\n"));
    // Waits a second for a second session that must not come: the one good mail made the first,
    // and the four refused calls made none.
    EXPECT_FALSE(rx.waitForSessions(2, std::chrono::seconds(1)));
}

}  // namespace
}  // namespace tavro::testing

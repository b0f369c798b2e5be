// The enrollment handler's rules against the real database, request by
// request, and the service's failure to listen.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/deviceid.hpp"
#include "common/log.hpp"
#include "enroll/enroll.hpp"
#include "logcapture.hpp"
#include "runco.hpp"
#include "selfsigned.hpp"
#include "store/ramdb.hpp"
#include "tempdir.hpp"

namespace tavro::enroll {
namespace {

using testing::runOwnContext;

std::string derOf(const std::string& certPEM) {
    BIO* b = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    X509_free(x);
    BIO_free(b);
    return out;
}


class EnrollHandler : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = newRAMDB(tmp.file("tavro.db"), "");
        ASSERT_TRUE(opened) << opened.error().message();
        db = *opened;
        handler = enrollHandler(db, {"default-key", 8385, {"site-b", "fleet", "site-b"}});
    }

    net::Response announce(std::string remoteAddr, std::vector<std::string> certs, bool tls = true) {
        net::Request req;
        req.method = "POST";
        req.target = req.rawPath = req.path = "/";
        req.body = R"({"addresses":["tcp://0.0.0.0:22000"]})";
        req.remoteAddr = std::move(remoteAddr);
        req.tls = tls;
        req.peerCertificates = std::move(certs);
        net::Response res;
        runOwnContext(handler(req, res));
        return res;
    }

    testing::TempDir tmp{"enroll-test-"};
    std::shared_ptr<DB> db;
    net::Handler handler;
    std::string cert = derOf(testing::makeSelfSigned("device").certPEM);
    std::string id = deviceIDFromCertificate(cert);
    testing::LogCapture log;
};

TEST_F(EnrollHandler, CreatesThenLeavesAloneThenMovesKeepingEditsAndRestoringTags) {
    auto res = announce("192.0.2.7:22000", {cert});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "");
    auto d = db->GetDevice(id);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->APIAddress, "192.0.2.7");
    EXPECT_EQ(d->APIKey, "default-key");
    EXPECT_EQ(d->APIPort, 8385);
    EXPECT_EQ(d->Label, "");
    EXPECT_FALSE(d->APIReverseHTTP);
    EXPECT_EQ(d->Tags, (std::vector<std::string>{"fleet", "site-b"}));
    EXPECT_EQ(log.takeMessages(), std::vector<std::string>{"Enrolling " + id + " at 192.0.2.7"});

    // An administrator edits the device and takes a configured tag away.
    Device edited = *d;
    edited.Label = "edited";
    edited.APIKey = "own-key";
    edited.APIPort = 9000;
    edited.APIReverseHTTP = true;
    ASSERT_TRUE(db->SetDevice(edited));
    ASSERT_TRUE(db->DeleteDeviceTag(id, "site-b"));
    auto before = *db->GetDevice(id);

    // The same address again: nothing is written, nothing logged.
    res = announce("192.0.2.7:41000", {cert});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(*db->GetDevice(id), before);
    EXPECT_TRUE(log.takeMessages().empty());

    // A new address: only the address changes, and the tags come back.
    res = announce("[2001:db8:0:0:0:0:0:1]:22000", {cert});
    EXPECT_EQ(res.status, 200);
    auto moved = *db->GetDevice(id);
    EXPECT_EQ(moved.APIAddress, "2001:db8::1");
    EXPECT_EQ(moved.Label, "edited");
    EXPECT_EQ(moved.APIKey, "own-key");
    EXPECT_EQ(moved.APIPort, 9000);
    EXPECT_TRUE(moved.APIReverseHTTP);
    EXPECT_EQ(moved.CreatedAt, before.CreatedAt);
    EXPECT_EQ(moved.Tags, (std::vector<std::string>{"fleet", "site-b"}));
    EXPECT_EQ(log.takeMessages(), std::vector<std::string>{"Updating " + id + " at 2001:db8::1"});
}

TEST_F(EnrollHandler, RefusesWithoutExactlyOneCertificateOrAPeerIP) {
    std::string other = derOf(testing::makeSelfSigned("intermediate").certPEM);
    struct Case {
        const char* name;
        bool tls;
        std::vector<std::string> certs;
        std::string remote;
        std::string body;
    } cases[] = {
        {"plain connection", false, {cert}, "192.0.2.7:1", "Missing certificate\n"},
        {"no certificate", true, {}, "192.0.2.7:1", "Missing certificate\n"},
        {"with an intermediate", true, {cert, other}, "192.0.2.7:1", "Missing certificate\n"},
        {"no remote address", true, {cert}, "", "Missing remote addr\n"},
        {"no port", true, {cert}, "192.0.2.7", "Missing remote addr\n"},
        {"host name", true, {cert}, "device.example:22000", "Missing remote addr\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = announce(c.remote, c.certs, c.tls);
        EXPECT_EQ(res.status, 400);
        EXPECT_EQ(res.body, c.body);
    }
    EXPECT_EQ(*db->NumDevices(), 0);
    EXPECT_TRUE(db->ListTags()->empty());
    EXPECT_TRUE(log.takeMessages().empty());
}

TEST(RemoteIP, CanonicalTextWithoutBracketsOrPort) {
    struct Case {
        const char* remote;
        std::optional<std::string> ip;
    } cases[] = {
        {"192.0.2.7:22000", "192.0.2.7"},
        {"[2001:DB8:0::0:1]:22000", "2001:db8::1"},
        {"[::1]:1", "::1"},
        {"[::ffff:192.0.2.7]:22000", "192.0.2.7"},  // IPv4 on a dual-stack listener
        {"[2001:db8::1]", std::nullopt},
        {"2001:db8::1:22000", std::nullopt},
        {"", std::nullopt},
        {":22000", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(remoteIP(c.remote), c.ip) << c.remote;
}

TEST(EnrollServiceTest, ListenFailureIsLoggedAndEndsServe) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::string address = "127.0.0.1:" + std::to_string(busy.local_endpoint().port());
    auto pair = testing::makeSelfSigned();
    EnrollService svc({.address = address, .certPEM = pair.certPEM, .keyPEM = pair.keyPEM, .db = nullptr});
    testing::LogCapture log;
    runOwnContext(svc.Serve());  // returns
    auto lines = log.takeMessages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Enrollment server: listen tcp " + address + ": bind: address already in use");
}

}  // namespace
}  // namespace tavro::enroll

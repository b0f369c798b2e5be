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
#include "enroll/limiter.hpp"
#include "store/approval.hpp"
#include "logcapture.hpp"
#include "runco.hpp"
#include "selfsigned.hpp"
#include "store/ramdb.hpp"
#include "tempdir.hpp"

namespace tavro::enroll {
namespace {

using testing::derOf;
using testing::runOwnContext;


// Runs the handler in-process: each test gets its own database and log capture, and requests are
// built by hand instead of coming through a socket. Members are initialised in declaration order,
// so `cert` has to stay above `id`, which is derived from it.
class EnrollHandler : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = newRAMDB(tmp.file("tavro.db"), "");
        // A failed assertion here ends SetUp before the result is dereferenced, and GoogleTest
        // then skips the test body.
        ASSERT_TRUE(opened) << opened.error().message();
        db = *opened;
        // The tag list is out of order and names site-b twice on purpose: the tests expect the
        // stored device to hold each tag once, sorted, as fleet then site-b.
        handler = enrollHandler(db, {"default-key", 8385, {"site-b", "fleet", "site-b"}});
    }

    // Sends one request through the current handler and returns once it has completed. `tls` and
    // `certs` are set independently, so a case can present a certificate on a connection that is
    // not TLS.
    net::Response announce(std::string remoteAddr, std::vector<std::string> certs, bool tls = true) {
        net::Request req;
        req.method = "POST";
        // No server parses a request line here, so all three forms of the path have to be filled
        // in by hand.
        req.target = req.rawPath = req.path = "/";
        req.body = R"({"addresses":["tcp://0.0.0.0:22000"]})";
        req.remoteAddr = std::move(remoteAddr);
        req.tls = tls;
        req.peerCertificates = std::move(certs);
        net::Response res;
        // `req` and `res` are locals of this method, so the handler must have finished with them
        // before it returns.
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

// Three announcements act on the same stored device, so the steps depend on their order: create
// it, repeat from the same address, then move it after an administrator's edits.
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
    // Taking the messages also empties the capture. The later check that nothing was logged relies
    // on this line having been taken here.
    EXPECT_EQ(log.takeMessages(), std::vector<std::string>{"Enrolling " + id + " at 192.0.2.7"});

    // An administrator edits the device and takes a configured tag away.
    Device edited = *d;
    edited.Label = "edited";
    edited.APIKey = "own-key";
    edited.APIPort = 9000;
    edited.APIReverseHTTP = true;
    ASSERT_TRUE(db->SetDevice(edited));
    ASSERT_TRUE(db->DeleteDeviceTag(id, "site-b"));
    // The snapshot is read back from the database because `edited` still lists site-b, while the
    // stored device has lost it.
    auto before = *db->GetDevice(id);

    // The same address again: nothing is written, nothing logged.
    res = announce("192.0.2.7:41000", {cert});
    // The source port went from 22000 to 41000, yet this counts as the same address. The removed
    // tag is not restored either, or the comparison with `before` would fail.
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
    // An unchanged creation time shows that the record was updated, not deleted and inserted
    // again.
    EXPECT_EQ(moved.CreatedAt, before.CreatedAt);
    EXPECT_EQ(moved.Tags, (std::vector<std::string>{"fleet", "site-b"}));
    EXPECT_EQ(log.takeMessages(), std::vector<std::string>{"Updating " + id + " at 2001:db8::1"});
}

TEST_F(EnrollHandler, RefusesWithoutExactlyOneCertificateOrAPeerIP) {
    std::string other = derOf(testing::makeSelfSigned("intermediate").certPEM);
    // Each row breaks one condition and keeps the others valid. The plain connection still carries
    // a certificate, so the TLS flag itself must be checked, and a leaf followed by an
    // intermediate is refused because exactly one certificate is accepted. The remote address must
    // be an IP with a port, so neither a bare IP nor a host name will do.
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
    // A refused request leaves no trace: no device, no configured tags in the tag list and no log
    // line.
    EXPECT_EQ(*db->NumDevices(), 0);
    EXPECT_TRUE(db->ListTags()->empty());
    EXPECT_TRUE(log.takeMessages().empty());
}

// The policy's three bounds on who gets the shared key: networks, approval
// and the rate of new devices per address.
class EnrollPolicyTest : public EnrollHandler {
protected:
    // Replaces the handler from SetUp but keeps the same database. It must run before the first
    // announcement, which would otherwise go to the handler without this policy.
    void use(EnrollPolicy p) { handler = enrollHandler(db, {"default-key", 8385, {"fleet"}}, std::move(p)); }
    // The device ID is derived from the certificate, so the tests use a fresh certificate wherever
    // they need a device the database has not seen.
    std::string newCert(const char* name) { return derOf(testing::makeSelfSigned(name).certPEM); }
};

TEST_F(EnrollPolicyTest, OnlyFromAllowedNetworks) {
    // Both networks arrive in one string, so this also relies on the parser splitting at commas
    // and dropping the space after them.
    auto nets = parseNetworks({"192.0.2.0/24, 2001:db8::/32"});
    ASSERT_TRUE(nets) << nets.error().message();
    use({.allowFrom = *nets});
    struct Case {
        const char* remote;
        int status;
    } cases[] = {
        {"192.0.2.7:22000", 200},
        {"[::ffff:192.0.2.8]:22000", 200},  // IPv4 on a dual-stack listener
        {"[2001:db8:1::5]:22000", 200},
        {"192.0.3.1:22000", 403},
        {"[2001:db9::1]:22000", 403},
        {"[::ffff:10.0.0.1]:22000", 403},
    };
    int created = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.remote);
        std::string der = newCert(c.remote);
        auto res = announce(c.remote, {der});
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(bool(db->GetDevice(deviceIDFromCertificate(der))), c.status == 200);
        if (c.status == 403) EXPECT_EQ(res.body, "enrollment is not allowed from " + *remoteIP(c.remote) + "\n");
        created += c.status == 200;
    }
    // The first three rows are admitted, so three devices are expected.
    EXPECT_EQ(*db->NumDevices(), created);
    // A known device does not move outside either; refusals are logged once
    // per address and minute.
    ASSERT_EQ(announce("192.0.2.7:1", {cert}).status, 200);
    // Drops the lines logged so far, so that the check below sees only the refusals of the next
    // loop.
    log.takeMessages();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(announce("198.51.100.1:1", {cert}).status, 403);
    EXPECT_EQ(db->GetDevice(id)->APIAddress, "192.0.2.7");
    EXPECT_EQ(log.takeMessages(), std::vector<std::string>{"Enrollment from 198.51.100.1 refused: not in an allowed network"});
}

TEST_F(EnrollPolicyTest, ApprovalKeepsNewDevicesWaiting) {
    use({.approval = true});
    ASSERT_EQ(announce("192.0.2.7:22000", {cert}).status, 200);
    auto d = db->GetDevice(id);
    ASSERT_TRUE(d);
    // Waiting is a tag on a device that is already stored. The announcement itself still succeeds
    // with 200.
    EXPECT_TRUE(pendingApproval(*d));
    EXPECT_EQ(d->Tags, (std::vector<std::string>{"fleet", std::string(kPendingApprovalTag)}));
    EXPECT_EQ(log.takeMessages(), std::vector<std::string>{"Enrolling " + id + " at 192.0.2.7 (waiting for approval)"});
    // Approved (the tag removed), it stays approved when it moves; the
    // configured tags come back, the waiting one does not.
    ASSERT_TRUE(db->DeleteDeviceTag(id, kPendingApprovalTag));
    // The configured tag is removed as well, so the move has something to restore and shows that
    // only the configured tags are added again.
    ASSERT_TRUE(db->DeleteDeviceTag(id, "fleet"));
    ASSERT_EQ(announce("192.0.2.8:22000", {cert}).status, 200);
    EXPECT_EQ(db->GetDevice(id)->Tags, std::vector<std::string>{"fleet"});
}

TEST_F(EnrollPolicyTest, BoundsNewDevicesPerAddress) {
    use({.newPerMinute = 2});
    struct Case {
        const char* remote;
        int status;
    } cases[] = {
        {"192.0.2.7:1", 200},
        {"192.0.2.7:2", 200},
        {"192.0.2.7:3", 429},
        {"192.0.2.7:4", 429},
        {"192.0.2.8:1", 200},  // another address has its own count
        {"[2001:db8::1]:1", 200},
        {"[2001:db8::2]:1", 200},
        {"[2001:db8::ffff:3]:1", 429},  // one /64 counts as one address
        {"[2001:db8:0:1::1]:1", 200},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.remote);
        std::string der = newCert(c.remote);
        auto res = announce(c.remote, {der});
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(bool(db->GetDevice(deviceIDFromCertificate(der))), c.status == 200);
        if (c.status == 429) {
            // The 60 seconds match the one-minute window of the count.
            EXPECT_EQ(res.headers.get("Retry-After"), "60");
            EXPECT_EQ(res.body, "too many new devices from this address; try again later\n");
        }
    }
    // Known devices are not new: they announce and move as before.
    ASSERT_TRUE(db->SetDevice(Device{.DeviceID = id, .APIAddress = "192.0.2.99"}));
    EXPECT_EQ(announce("192.0.2.7:5", {cert}).status, 200);
    EXPECT_EQ(db->GetDevice(id)->APIAddress, "192.0.2.7");
    auto lines = log.takeMessages();
    auto refusals = std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("Enrollment from"); });
    EXPECT_EQ(refusals, 2) << "one line per address and minute";
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Enrollment from 192.0.2.7 refused: more than 2 new devices a minute from this address"),
              lines.end());
}

TEST(EnrollLimiterTest, CountsPerMinuteWindow) {
    // One new device a minute for each address, and room for two addresses in the table.
    EnrollLimiter l(1, 2);
    using V = EnrollLimiter::Verdict;
    // The time is an argument of `admitNew`, so the test moves through minutes without sleeping.
    auto t0 = EnrollLimiter::Clock::time_point{} + std::chrono::hours(1);
    EXPECT_EQ(l.admitNew("192.0.2.1", t0), V::allowed);
    // The first refusal in a window has a verdict of its own, which lets a caller log once and
    // stay quiet for the rest. At 61 seconds the window that began at t0 is over and the count
    // starts again.
    EXPECT_EQ(l.admitNew("192.0.2.1", t0 + std::chrono::seconds(10)), V::refusedFirst);
    EXPECT_EQ(l.admitNew("192.0.2.1", t0 + std::chrono::seconds(20)), V::refused);
    EXPECT_EQ(l.admitNew("192.0.2.1", t0 + std::chrono::seconds(61)), V::allowed);
    // The table holds two addresses: a third waits until one is stale.
    EXPECT_EQ(l.admitNew("192.0.2.2", t0 + std::chrono::seconds(61)), V::allowed);
    // Both entries date from second 61, so neither can make room at second 62, and the third
    // address is refused although it has enrolled nothing. By second 200 they are 139 seconds old
    // and give way.
    EXPECT_EQ(l.admitNew("192.0.2.3", t0 + std::chrono::seconds(62)), V::refusedFirst);
    EXPECT_EQ(l.admitNew("192.0.2.3", t0 + std::chrono::seconds(63)), V::refused);
    EXPECT_EQ(l.admitNew("192.0.2.3", t0 + std::chrono::seconds(200)), V::allowed);
}

TEST(ParseNetworks, PrefixesAndErrors) {
    struct Case {
        std::vector<std::string> in;
        std::string want;  // the networks' texts, or the error
    } cases[] = {
        {{"10.0.0.0/8"}, "10.0.0.0/8"},
        {{"10.0.0.0/8,192.168.0.0/16", " 127.0.0.1 "}, "10.0.0.0/8 192.168.0.0/16 127.0.0.1/32"},
        {{"2001:DB8::/32", "::1"}, "2001:db8::/32 ::1/128"},
        {{"::ffff:10.0.0.0/104"}, "error: invalid network \"::ffff:10.0.0.0/104\": the prefix length must be 0 to 32"},
        {{"0.0.0.0/0"}, "0.0.0.0/0"},
        {{""}, ""},
        {{"10.1.2.3/8"}, "error: invalid network \"10.1.2.3/8\": host bits are set (10.0.0.0/8)"},
        {{"10.0.0.0/33"}, "error: invalid network \"10.0.0.0/33\": the prefix length must be 0 to 32"},
        {{"10.0.0.0/"}, "error: invalid network \"10.0.0.0/\": the prefix length must be 0 to 32"},
        {{"example.org/8"}, "error: invalid network \"example.org/8\": not an IP address"},
    };
    for (auto& c : cases) {
        auto r = parseNetworks(c.in);
        std::string got;
        if (!r) got = "error: " + r.error().message();
        else
            for (auto& n : *r) got += (got.empty() ? "" : " ") + networkText(n);
        EXPECT_EQ(got, c.want) << c.in.front();
    }
    auto nets = *parseNetworks({"10.0.0.0/8", "2001:db8::/32"});
    // Only the first pair is spelled out: it fixes the element type, and the bare braces after it
    // convert to that. Text that is not an IP address is in no network, and it is not an error.
    for (auto [ip, in] : {std::pair{"10.255.0.1", true}, {"11.0.0.1", false}, {"2001:db8:ffff::1", true}, {"2001:db9::", false},
                          {"::ffff:10.0.0.1", true}, {"not an ip", false}})
        EXPECT_EQ(contains(nets, ip), in) << ip;
}

TEST(RemoteIP, CanonicalTextWithoutBracketsOrPort) {
    // IPv6 needs brackets before a port: 2001:db8::1:22000 is itself a valid address, so its last
    // group cannot be told from a port. A missing port also gives no result, even when the address
    // is sound.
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
    // Port 0 lets the system choose a free port. The acceptor then holds it until the end of the
    // test, so the service cannot bind it.
    boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::string address = "127.0.0.1:" + std::to_string(busy.local_endpoint().port());
    auto pair = testing::makeSelfSigned();
    // The certificate pair is valid, so listening is what fails. With no listener no request can
    // arrive, and the null database is never needed.
    EnrollService svc({.address = address, .certPEM = pair.certPEM, .keyPEM = pair.keyPEM, .db = nullptr});
    testing::LogCapture log;
    runOwnContext(svc.Serve());  // returns
    auto lines = log.takeMessages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Enrollment server: listen tcp " + address + ": bind: address already in use");
}

}  // namespace
}  // namespace tavro::enroll

// The enrollment listener of the real tavrosrv binary: a real Syncthing whose
// global announce server it is enrolls itself, and the TLS rules of the
// listener as any client meets them. Devices are read back through the REST
// API.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "announce_client.hpp"
#include "countinglistener.hpp"
#include "common/deviceid.hpp"
#include "common/format.hpp"
#include "common/json.hpp"
#include "eventually.hpp"
#include "selfsigned.hpp"
#include "spawn.hpp"
#include "tavrosrv_process.hpp"
#include "tempdir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tavro::testing {
namespace {

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

const std::string kAnnouncement =
    "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 39\r\n"
    "Connection: close\r\n\r\n{\"addresses\":[\"tcp://127.0.0.1:22000\"]}";

// tavrosrv with an enrollment listener on an ephemeral loopback port, logged
// in as the initial administrator.
class EnrollServer {
public:
    EnrollServer(const std::string& dir, std::vector<std::string> enrollArgs) {
        enrollArgs.insert(enrollArgs.end(), {"--enrollment-address=127.0.0.1:0", "--initial-admin-password=enroll-e2e-admin"});
        proc_ = std::make_unique<TavrosrvProcess>(dir, enrollArgs);
        apiPort = proc_->waitForPort();
        static const std::regex listening(R"(Enrollment server listening on 127\.0\.0\.1:(\d+))");
        eventually([&] {
            std::smatch m;
            std::string out = log();
            if (!std::regex_search(out, m, listening)) return false;
            enrollPort = uint16_t(std::stoi(m[1]));
            return true;
        }, 60s);
        if (apiPort == 0) return;
        auto login = httpRequest(apiPort, "POST", "/api/v1/login", {}, R"({"userID":"admin","password":"enroll-e2e-admin"})");
        auto v = parseJSON(login.body);
        if (v && v->isObject() && v->find("token")) token_ = v->find("token")->asString();
    }
    bool ready() const { return apiPort != 0 && enrollPort != 0 && !token_.empty(); }
    std::string log() const { return proc_->log(); }

    HTTPResult call(const std::string& method, const std::string& path, const std::string& body = {}) const {
        HeaderList h = {{"Authorization", "Bearer " + token_}};
        if (!body.empty()) h.emplace_back("Content-Type", "application/json");
        return httpRequest(apiPort, method, path, h, body);
    }
    // The device as the REST API shows it; a null value when it is unknown.
    Value device(const std::string& id) const {
        auto r = call("GET", "/api/v1/devices/" + id);
        if (r.status != 200) return Value();
        auto v = parseJSON(r.body, JsonReadOptions{true});
        return v ? *v : Value();
    }
    int64_t deviceCount() const {
        auto v = parseJSON(call("GET", "/api/v1/devices").body);
        return v && v->isArray() ? int64_t(v->asArray().size()) : -1;
    }

    uint16_t apiPort = 0, enrollPort = 0;

private:
    std::unique_ptr<TavrosrvProcess> proc_;
    std::string token_;
};

std::string text(const Value& v, std::string_view key) {
    const Value* f = v.isObject() ? v.find(key) : nullptr;
    return f && f->isString() ? f->asString() : "<missing>";
}
int64_t integer(const Value& v, std::string_view key) {
    const Value* f = v.isObject() ? v.find(key) : nullptr;
    return f && f->isInt() ? f->asInt() : -1;
}
std::vector<std::string> tags(const Value& v) {
    std::vector<std::string> out;
    const Value* f = v.isObject() ? v.find("tags") : nullptr;
    if (f && f->isArray())
        for (auto& t : f->asArray()) out.push_back(t.isString() ? t.asString() : "<not text>");
    return out;
}

// One Syncthing instance that announces to the enrollment listener, with
// discovery tracing on so that each announcement shows in its log.
struct Syncthing {
    std::string home;
    std::string id;
    int starts = 0;
    pid_t pid = 0;

    void generate() {
        fs::create_directories(home);
        if (geteuid() == 0) chown(home.c_str(), 65534, 65534);
        waitpid(spawnTool({"syncthing", "generate", "--home=" + home, "--no-default-folder", "--skip-port-probing"}, home, "", true), nullptr, 0);
        waitpid(spawnTool({"syncthing", "serve", "--home=" + home, "--device-id"}, home, home + "/id.txt", true), nullptr, 0);
        id = readWholeFile(home + "/id.txt");
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    }
    void writeConfig(uint16_t enrollPort) {
        std::ofstream f(home + "/config.xml");
        f << "<configuration version=\"35\">\n"
          << strprintf("  <device id=\"%s\" name=\"enrollee\" compression=\"metadata\" introducer=\"false\">\n"
                       "    <address>dynamic</address>\n  </device>\n", id)
          << "  <gui enabled=\"false\"></gui>\n  <options>\n"
          << strprintf("    <listenAddress>tcp://127.0.0.1:%d</listenAddress>\n", freePort())
          << strprintf("    <globalAnnounceServer>https://127.0.0.1:%d/?insecure</globalAnnounceServer>\n", enrollPort)
          << "    <globalAnnounceEnabled>true</globalAnnounceEnabled>\n    <localAnnounceEnabled>false</localAnnounceEnabled>\n"
             "    <relaysEnabled>false</relaysEnabled>\n    <natEnabled>false</natEnabled>\n    <urAccepted>-1</urAccepted>\n"
             "    <autoUpgradeIntervalH>0</autoUpgradeIntervalH>\n    <crashReportingEnabled>false</crashReportingEnabled>\n"
             "    <startBrowser>false</startBrowser>\n    <minHomeDiskFree unit=\"%\">0</minHomeDiskFree>\n  </options>\n"
             "</configuration>\n";
        f.close();
        if (geteuid() == 0) chown((home + "/config.xml").c_str(), 65534, 65534);
    }
    std::string logFile() const { return home + "/syncthing-" + std::to_string(starts) + ".log"; }
    void start() {
        ++starts;
        pid = spawnTool({"syncthing", "serve", "--home=" + home, "--no-browser", "--no-restart", "--logfile=" + logFile()}, home,
                        home + "/stdout-" + std::to_string(starts) + ".log", true, {"STTRACE=discover"});
    }
    // True once this run's first announcement was answered with 200.
    bool announced() const { return readWholeFile(logFile()).find("announce POST: 200") != std::string::npos; }
    std::string logs() const { return readWholeFile(logFile()) + readWholeFile(home + "/stdout-" + std::to_string(starts) + ".log"); }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = 0;
        }
    }
    ~Syncthing() { stop(); }
};

TEST(EnrollEndToEnd, RealSyncthingEnrollsItselfAndMoves) {
    if (access("/usr/bin/syncthing", X_OK) != 0) GTEST_SKIP() << "syncthing is not installed (Debian package syncthing)";
    TempDir tmp("enroll-e2e-");
    chmod(tmp.path().c_str(), 0755);
    // Nothing listens on the default API port: the pollers' failed attempts
    // write no device record.
    const uint16_t defaultPort = freePort();
    EnrollServer srv(tmp.path(), {"--enrollment-api-key=enroll-default-key", "--enrollment-api-port=" + std::to_string(defaultPort),
                                  "--enrollment-tag=site-a", "--enrollment-tag=fleet"});
    ASSERT_TRUE(srv.ready()) << srv.log();

    Syncthing st{tmp.path() + "/syncthing"};
    st.generate();
    ASSERT_EQ(st.id.size(), 63u) << st.id;
    st.writeConfig(srv.enrollPort);
    st.start();

    // The first announcement creates the device with the defaults.
    ASSERT_TRUE(eventually([&] { return !srv.device(st.id).isNull(); }, 90s)) << st.logs() << srv.log();
    Value d = srv.device(st.id);
    EXPECT_EQ(text(d, "apiAddress"), "127.0.0.1");
    EXPECT_EQ(text(d, "apiKey"), "enroll-default-key");
    EXPECT_EQ(integer(d, "apiPort"), defaultPort);
    EXPECT_EQ(d.find("label"), nullptr) << "no label";
    EXPECT_EQ(tags(d), (std::vector<std::string>{"fleet", "site-a"}));
    EXPECT_EQ(count(srv.log(), "Enrolling " + st.id + " at 127.0.0.1\n"), 1u) << srv.log();
    // The default key is not logged.
    EXPECT_EQ(srv.log().find("enroll-default-key"), std::string::npos);

    // An administrator edits the device and takes a configured tag away.
    const uint16_t editedPort = freePort();
    auto put = srv.call("PUT", "/api/v1/devices/" + st.id,
                        strprintf(R"({"apiAddress":"127.0.0.1","apiKey":"edited-key","apiPort":%d,"label":"edited"})", editedPort));
    ASSERT_EQ(put.status, 200) << put.body;
    ASSERT_EQ(srv.call("DELETE", "/api/v1/devices/" + st.id + "/tags/site-a").status, 204);
    std::string edited = srv.call("GET", "/api/v1/devices/" + st.id).body;

    // Restarted at the same address, it announces again: nothing changes.
    ASSERT_TRUE(st.announced()) << st.logs();
    st.stop();
    st.start();
    ASSERT_TRUE(eventually([&] { return st.announced(); }, 90s)) << st.logs();
    EXPECT_EQ(srv.call("GET", "/api/v1/devices/" + st.id).body, edited);
    EXPECT_EQ(srv.log().find("Updating"), std::string::npos) << srv.log();

    // The device announces from another address (its own certificate, sent
    // from 127.0.0.2): only the address changes, the configured tags return.
    auto moved = announceTo(srv.enrollPort, kAnnouncement,
                            {.certChainPEM = readWholeFile(st.home + "/cert.pem"), .keyPEM = readWholeFile(st.home + "/key.pem"),
                             .sourceIP = "127.0.0.2"});
    ASSERT_EQ(moved.error, "");
    EXPECT_EQ(moved.status(), 200) << moved.response;
    d = srv.device(st.id);
    EXPECT_EQ(text(d, "apiAddress"), "127.0.0.2");
    EXPECT_EQ(text(d, "apiKey"), "edited-key");
    EXPECT_EQ(integer(d, "apiPort"), editedPort);
    EXPECT_EQ(text(d, "label"), "edited");
    EXPECT_EQ(text(d, "createdAt"), text(*parseJSON(edited), "createdAt"));
    EXPECT_EQ(tags(d), (std::vector<std::string>{"fleet", "site-a"}));
    EXPECT_EQ(count(srv.log(), "Updating " + st.id + " at 127.0.0.2\n"), 1u) << srv.log();

    // Syncthing itself, from 127.0.0.1 again, moves it back.
    st.stop();
    st.start();
    EXPECT_TRUE(eventually([&] { return text(srv.device(st.id), "apiAddress") == "127.0.0.1"; }, 90s)) << st.logs();
    EXPECT_EQ(count(srv.log(), "Updating " + st.id + " at 127.0.0.1\n"), 1u) << srv.log();
    EXPECT_EQ(text(srv.device(st.id), "label"), "edited");
    EXPECT_EQ(srv.deviceCount(), 1);
}

TEST(EnrollEndToEnd, ListenerAsAnyClientMeetsIt) {
    TempDir tmp("enroll-tls-");
    EnrollServer srv(tmp.path(), {"--enrollment-tag=tls"});
    ASSERT_TRUE(srv.ready()) << srv.log();
    auto device = makeSelfSigned("some-device");
    auto other = makeSelfSigned("intermediate");

    // No client certificate: the server ends the handshake. Under TLS 1.2
    // the client sees that in its handshake; under TLS 1.3 the client's half
    // of the handshake is done before the server looks at its certificate,
    // so the refusal meets the client's request (an alert, or a closed
    // connection) instead of an answer.
    auto tls12 = announceTo(srv.enrollPort, kAnnouncement, {.maxTLSVersion = TLS1_2_VERSION});
    EXPECT_TRUE(tls12.error.starts_with("handshake: ")) << tls12.error;
    EXPECT_EQ(tls12.response, "");
    auto tls13 = announceTo(srv.enrollPort, kAnnouncement);
    EXPECT_NE(tls13.error, "");
    EXPECT_EQ(tls13.response, "");
    EXPECT_TRUE(eventually([&] { return count(srv.log(), "peer did not return a certificate") == 2; }, 60s)) << srv.log();

    // Plain HTTP gets no HTTP answer at all.
    auto plain = announceTo(srv.enrollPort, kAnnouncement, {.plain = true});
    EXPECT_FALSE(plain.response.starts_with("HTTP/")) << plain.response;

    // A certificate with an intermediate is not a device's.
    auto chained = announceTo(srv.enrollPort, kAnnouncement, {.certChainPEM = device.certPEM + other.certPEM, .keyPEM = device.keyPEM});
    ASSERT_EQ(chained.error, "");
    EXPECT_EQ(chained.status(), 400);
    EXPECT_EQ(chained.body(), "Missing certificate\n");
    EXPECT_EQ(srv.deviceCount(), 0);

    // Any method and path announce alike: the device ID is the certificate's.
    std::string id = deviceIDFromCertificate(derOf(device.certPEM));
    auto odd = announceTo(srv.enrollPort, "DELETE /some/where?else=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                          {.certChainPEM = device.certPEM, .keyPEM = device.keyPEM, .maxTLSVersion = TLS1_2_VERSION});
    ASSERT_EQ(odd.error, "");
    EXPECT_EQ(odd.status(), 200) << odd.response;
    EXPECT_EQ(odd.body(), "");
    Value d = srv.device(id);
    EXPECT_EQ(text(d, "apiAddress"), "127.0.0.1");
    EXPECT_EQ(text(d, "apiKey"), "");  // no default key was set
    EXPECT_EQ(integer(d, "apiPort"), 8384);
    EXPECT_EQ(tags(d), std::vector<std::string>{"tls"});
    auto again = announceTo(srv.enrollPort, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                            {.certChainPEM = device.certPEM, .keyPEM = device.keyPEM, .sourceIP = "127.0.0.2"});
    EXPECT_EQ(again.status(), 200) << again.error;
    EXPECT_EQ(text(srv.device(id), "apiAddress"), "127.0.0.2");
    EXPECT_EQ(srv.deviceCount(), 1);
}

// With --enrollment-approval a device that enrolls itself is listed, marked
// as waiting, and not polled (a poll would hand it the shared key): nothing
// connects to its API while a device added by a user is polled, until a
// user approves it by removing the tag.
TEST(EnrollEndToEnd, ApprovalBeforePolling) {
    TempDir tmp("enroll-approval-");
    CountingListener waitingAPI, userAPI;
    EnrollServer srv(tmp.path(), {"--enrollment-approval", "--enrollment-api-key=shared-key", "--check-interval=1s",
                                  "--enrollment-api-port=" + std::to_string(waitingAPI.port())});
    ASSERT_TRUE(srv.ready()) << srv.log();
    auto device = makeSelfSigned("waiting-device");
    std::string id = deviceIDFromCertificate(derOf(device.certPEM));
    auto announced = announceTo(srv.enrollPort, kAnnouncement, {.certChainPEM = device.certPEM, .keyPEM = device.keyPEM});
    ASSERT_EQ(announced.status(), 200) << announced.error << announced.response;
    EXPECT_EQ(tags(srv.device(id)), std::vector<std::string>{"tavro:pending-approval"});
    EXPECT_EQ(count(srv.log(), "Enrolling " + id + " at 127.0.0.1 (waiting for approval)\n"), 1u) << srv.log();

    std::string userID = deviceIDFromCertificate(derOf(makeSelfSigned("user-device").certPEM));
    auto put = srv.call("PUT", "/api/v1/devices/" + userID,
                        strprintf(R"({"apiAddress":"127.0.0.1","apiKey":"own-key","apiPort":%d})", userAPI.port()));
    ASSERT_EQ(put.status, 200) << put.body;
    ASSERT_TRUE(eventually([&] { return userAPI.accepted() >= 3; }, 90s)) << srv.log();
    EXPECT_EQ(waitingAPI.accepted(), 0);

    auto approved = srv.call("DELETE", "/api/v1/devices/" + id + "/tags/tavro:pending-approval");
    ASSERT_EQ(approved.status, 204) << approved.body;
    EXPECT_TRUE(eventually([&] { return waitingAPI.accepted() >= 1; }, 90s)) << srv.log();
    EXPECT_EQ(srv.deviceCount(), 2);
}

}  // namespace
}  // namespace tavro::testing

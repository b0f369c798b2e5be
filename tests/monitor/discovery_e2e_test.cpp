// End to end with real global discovery: a real stdiscosrv and a real
// Syncthing announcing to it, both in a network namespace of their own
// (the discovery server drops loopback addresses, so the test cannot use
// 127.0.0.1). A device stored without an address is resolved through the
// custom discovery server and then polled by the controller in this process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <optional>
#include <fstream>
#include <functional>
#include <thread>

#include "common/format.hpp"
#include "eventually.hpp"
#include "monitor/controller.hpp"
#include "monitor/discovery.hpp"
#include "monitor/httpclient.hpp"
#include "monitor/tunnelmanager.hpp"
#include "net/tlsconn.hpp"
#include "spawn.hpp"
#include "store/ramdb.hpp"
#include "tempdir.hpp"

using namespace tavro;
using namespace tavro::monitor;
using tavro::testing::eventually;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The two ends of the veth pair inside the namespace: the discovery server
// listens on the first, Syncthing on the second.
constexpr const char* kDiscoIP = "10.77.0.1";
constexpr const char* kDeviceIP = "10.77.0.2";

// Runs argv as the current user and returns its exit code (-1 when it did
// not exit normally).
int run(std::vector<std::string> argv, const std::string& out = "") {
    pid_t pid = tavro::testing::spawnTool(std::move(argv), "", out, false);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void stopPid(pid_t& pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        int st = 0;
        waitpid(pid, &st, 0);
        pid = 0;
    }
}

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

using tavro::testing::freePort;

bool accepts(const char* ip, uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address(ip), port}, ec);
    return !ec;
}

class DiscoveryEndToEnd : public ::testing::Test {
protected:
    std::optional<tavro::testing::TempDir> tmp;
    std::string ns, root, skipReason;
    int origNS = -1;
    bool nsCreated = false, entered = false;
    pid_t disco = 0, syncthing = 0;

    void SetUp() override {
        if (access("/usr/bin/syncthing", X_OK) != 0 || access("/usr/bin/stdiscosrv", X_OK) != 0) {
            skipReason = "syncthing or stdiscosrv is not installed (Debian packages syncthing, syncthing-discosrv)";
            return;
        }
        tmp.emplace("tavro-disco-e2e-");
        root = tmp->path();
        chmod(root.c_str(), 0755);
        ns = strprintf("tavro-disco-%d", getpid());
        if (geteuid() != 0 || run({"ip", "netns", "add", ns}, root + "/ip.log") != 0) {
            skipReason = "cannot create a network namespace (needs root / CAP_NET_ADMIN): " + slurp(root + "/ip.log");
            return;
        }
        nsCreated = true;
        auto in = [&](std::vector<std::string> cmd) {
            cmd.insert(cmd.begin(), {"ip", "netns", "exec", ns});
            return run(cmd, root + "/ip.log");
        };
        if (in({"ip", "link", "set", "lo", "up"}) != 0 || in({"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb"}) != 0 ||
            in({"ip", "addr", "add", std::string(kDiscoIP) + "/24", "dev", "va"}) != 0 ||
            in({"ip", "addr", "add", std::string(kDeviceIP) + "/24", "dev", "vb"}) != 0 ||
            in({"ip", "link", "set", "va", "up"}) != 0 || in({"ip", "link", "set", "vb", "up"}) != 0) {
            skipReason = "cannot set up the veth pair in the namespace: " + slurp(root + "/ip.log");
            return;
        }
        // This process joins the namespace too (the resolver and pollers
        // run here; the children started below inherit it).
        origNS = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (origNS < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
            skipReason = "cannot enter the network namespace " + ns;
            if (target >= 0) close(target);
            return;
        }
        close(target);
        entered = true;
    }

    void TearDown() override {
        stopPid(syncthing);
        stopPid(disco);
        if (entered) setns(origNS, CLONE_NEWNET);
        if (origNS >= 0) close(origNS);
        if (nsCreated) run({"ip", "netns", "del", ns});
    }
};

}  // namespace

TEST_F(DiscoveryEndToEnd, DeviceWithoutAddressIsResolvedThroughCustomDiscoveryAndPolled) {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    ASSERT_TRUE(entered);

    // The discovery server, with a certificate of its own (not verified by
    // either side).
    std::string discoDir = root + "/disco";
    fs::create_directories(discoDir);
    chown(discoDir.c_str(), 65534, 65534);
    uint16_t discoPort = freePort(kDiscoIP);
    disco = tavro::testing::spawnTool({"stdiscosrv", strprintf("-listen=%s:%d", kDiscoIP, discoPort), "-cert=" + discoDir + "/cert.pem",
                   "-key=" + discoDir + "/key.pem", "-db-dir=" + discoDir + "/db", "-replication-listen=" + std::string(kDiscoIP) + ":0"},
                  discoDir, discoDir + "/stdiscosrv.log", true);
    ASSERT_TRUE(eventually([&] { return accepts(kDiscoIP, discoPort); }, 60s)) << slurp(discoDir + "/stdiscosrv.log");
    std::string discoURL = strprintf("https://%s:%d/", kDiscoIP, discoPort);

    // Syncthing listening on the other address and announcing only to that
    // server.
    std::string home = root + "/syncthing", key = "disco-e2e-key";
    fs::create_directories(home);
    chown(home.c_str(), 65534, 65534);
    auto waitRun = [&](std::vector<std::string> argv, const std::string& out) {
        pid_t p = tavro::testing::spawnTool(std::move(argv), home, out, true);
        int st = 0;
        waitpid(p, &st, 0);
    };
    waitRun({"syncthing", "generate", "--home=" + home, "--no-default-folder", "--skip-port-probing"}, "");
    waitRun({"syncthing", "serve", "--home=" + home, "--device-id"}, home + "/id.txt");
    std::string id = trim(slurp(home + "/id.txt"));
    ASSERT_EQ(id.size(), 63u) << id;
    uint16_t gui = freePort(kDeviceIP), listen = freePort(kDeviceIP);
    {
        std::ofstream f(home + "/config.xml");
        f << "<configuration version=\"35\">\n"
          << strprintf("  <device id=\"%s\" name=\"disco-device\" compression=\"metadata\" introducer=\"false\">\n"
                       "    <address>dynamic</address>\n  </device>\n",
                       id)
          << strprintf("  <gui enabled=\"true\" tls=\"true\">\n    <address>%s:%d</address>\n    <apikey>%s</apikey>\n  </gui>\n",
                       kDeviceIP, gui, key)
          << strprintf("  <options>\n    <listenAddress>tcp://%s:%d</listenAddress>\n", kDeviceIP, listen)
          << strprintf("    <globalAnnounceServer>%s?insecure</globalAnnounceServer>\n", discoURL)
          << "    <globalAnnounceEnabled>true</globalAnnounceEnabled>\n    <localAnnounceEnabled>false</localAnnounceEnabled>\n"
             "    <relaysEnabled>false</relaysEnabled>\n    <natEnabled>false</natEnabled>\n    <urAccepted>-1</urAccepted>\n"
             "    <autoUpgradeIntervalH>0</autoUpgradeIntervalH>\n    <crashReportingEnabled>false</crashReportingEnabled>\n"
             "    <startBrowser>false</startBrowser>\n    <minHomeDiskFree unit=\"%\">0</minHomeDiskFree>\n  </options>\n"
             "</configuration>\n";
    }
    chown((home + "/config.xml").c_str(), 65534, 65534);
    syncthing = tavro::testing::spawnTool({"syncthing", "serve", "--home=" + home, "--no-browser", "--no-restart", "--logfile=" + home + "/syncthing.log"},
                      home, home + "/stdout.log", true);

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread t1([&] { io.run(); }), t2([&] { io.run(); });
    struct Joiner {
        asio::io_context& io;
        std::thread &t1, &t2;
        ~Joiner() {
            io.stop();
            t1.join();
            t2.join();
        }
    } joiner{io, t1, t2};

    // Wait (uncached) until the announcement has reached the server: the
    // device's TCP listening host, nothing else.
    Discovery probe(discoURL, newReadallHTTPClient(Transport{net::deviceClientContext(), nullptr}, 10s));
    Result<std::vector<std::string>> hosts = std::vector<std::string>{};
    ASSERT_TRUE(eventually([&] {
        hosts = asio::co_spawn(io, probe.lookupIP(id), asio::use_future).get();
        return hosts && !hosts->empty();
    }, 90s)) << (hosts ? std::string("no addresses") : hosts.error().message()) << "\n"
             << slurp(home + "/syncthing.log") << slurp(discoDir + "/stdiscosrv.log");
    // Syncthing may announce its listening address more than once; every
    // kept host is the device's own.
    for (auto& h : *hosts) EXPECT_EQ(h, kDeviceIP);

    // The device is stored without an address; only its API port and key.
    auto opened = newRAMDB(root + "/tavro.db", "");
    ASSERT_TRUE(opened) << opened.error().message();
    std::shared_ptr<DB> db = *opened;
    Device dev;
    dev.DeviceID = id;
    dev.APIKey = key;
    dev.APIPort = gui;
    ASSERT_TRUE(db->SetDevice(dev));

    // Standard servers off, only the custom one.
    Transport transport{net::deviceClientContext(), std::make_shared<TunnelManager>()};
    auto client = newDeviceClient(transport);
    auto resolver = setupResolver(true, true, {discoURL}, db, client);
    auto resolved = asio::co_spawn(io, resolver->Resolve(id), asio::use_future).get();
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_EQ(resolved->APIAddress, kDeviceIP);
    EXPECT_EQ(resolved->APIPort, gui);
    EXPECT_EQ(db->GetDevice(id)->APIAddress, "") << "the resolved address is not written back";

    // A device that never announced is not found there.
    Device unknown;
    unknown.DeviceID = "AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA";
    unknown.APIKey = "x";
    unknown.APIPort = gui;
    ASSERT_TRUE(db->SetDevice(unknown));
    auto notFound = asio::co_spawn(io, resolver->Resolve(unknown.DeviceID), asio::use_future).get();
    ASSERT_FALSE(notFound);
    EXPECT_NE(notFound.error().message().find("resolving address"), std::string::npos) << notFound.error().message();
    EXPECT_NE(notFound.error().message().find("no discovery results"), std::string::npos) << notFound.error().message();

    // The controller's pollers reach the device at the discovered host on its
    // API port and store its status.
    auto controller = devicePollerService(db, resolver, client, newEventClient(transport), 2s, 1s, defaultDevicePollerSinks(db), nullptr);
    controller->checkInterval = 200ms;
    asio::co_spawn(io, controller->Serve(), asio::detached);
    struct Stopper {
        std::shared_ptr<DeviceController> c;
        ~Stopper() {
            c->Stop();
            std::this_thread::sleep_for(300ms);
        }
    } stopper{controller};

    ASSERT_TRUE(eventually([&] { return db->GetDeviceStatus(id).has_value(); }, 60s))
        << slurp(home + "/syncthing.log") << [&] {
               auto e = db->GetDeviceError(id);
               return e && e->has_value() ? **e : std::string();
           }();
    EXPECT_EQ(db->GetDeviceStatus(id)->Device, id);
    ASSERT_TRUE(eventually([&] { return db->GetDeviceVersion(id).has_value(); }, 30s));
    EXPECT_TRUE(db->GetDeviceVersion(id)->Version.starts_with("v1.")) << db->GetDeviceVersion(id)->Version;
    // No error: the poll records that after the status (a moment later).
    EXPECT_TRUE(eventually([&] {
        auto e = db->GetDeviceError(id);
        return e && !e->has_value();
    }, 30s)) << [&] {
        auto e = db->GetDeviceError(id);
        return !e ? e.error().message() : e->has_value() ? **e : std::string();
    }();
    // The unknown device is polled too, and its error says why.
    ASSERT_TRUE(eventually([&] {
        auto e = db->GetDeviceError(unknown.DeviceID);
        return e && e->has_value();
    }, 30s));
    EXPECT_NE(db->GetDeviceError(unknown.DeviceID)->value().find("no discovery results"), std::string::npos)
        << db->GetDeviceError(unknown.DeviceID)->value();
    EXPECT_EQ(db->GetDevice(id)->APIAddress, "");
}

// End to end with real Syncthing: two instances on loopback sharing one
// folder, monitored by the controller and its pollers in this process with a
// real database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/format.hpp"
#include "eventually.hpp"
#include "monitor/controller.hpp"
#include "monitor/httpclient.hpp"
#include "monitor/tunnelmanager.hpp"
#include "net/tlsconn.hpp"
#include "spawn.hpp"
#include "store/ramdb.hpp"
#include "tempdir.hpp"

using namespace tavro;
using namespace tavro::monitor;
using tavro::testing::eventually;
using tavro::testing::freePort;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

int waitExit(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return st;
}

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Instance {
    std::string name, home, id, key;
    uint16_t gui = 0, listen = 0;
    pid_t pid = 0;

    void generate() {
        fs::create_directories(home);
        if (geteuid() == 0) chown(home.c_str(), 65534, 65534);
        waitExit(tavro::testing::spawnTool({"syncthing", "generate", "--home=" + home, "--no-default-folder", "--skip-port-probing"}, home, "", true));
        waitExit(tavro::testing::spawnTool({"syncthing", "serve", "--home=" + home, "--device-id"}, home, home + "/id.txt", true));
        id = slurp(home + "/id.txt");
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    }
    void writeConfig(const Instance& peer, const std::string& folderPath) {
        std::ofstream f(home + "/config.xml");
        auto dev = [](const Instance& i) {
            return strprintf("  <device id=\"%s\" name=\"%s\" compression=\"metadata\" introducer=\"false\">\n"
                             "    <address>tcp://127.0.0.1:%d</address>\n  </device>\n",
                             i.id, i.name, i.listen);
        };
        f << "<configuration version=\"35\">\n"
          << strprintf("  <folder id=\"e2e-folder\" label=\"E2E\" path=\"%s\" type=\"sendreceive\" rescanIntervalS=\"2\" "
                       "fsWatcherEnabled=\"false\">\n    <device id=\"%s\"></device>\n    <device id=\"%s\"></device>\n"
                       "    <minDiskFree unit=\"%%\">0</minDiskFree>\n  </folder>\n",
                       folderPath, id, peer.id)
          << dev(*this) << dev(peer)
          << strprintf("  <gui enabled=\"true\" tls=\"true\">\n    <address>127.0.0.1:%d</address>\n    <apikey>%s</apikey>\n  </gui>\n",
                       gui, key)
          << strprintf("  <options>\n    <listenAddress>tcp://127.0.0.1:%d</listenAddress>\n", listen)
          << "    <globalAnnounceEnabled>false</globalAnnounceEnabled>\n    <localAnnounceEnabled>false</localAnnounceEnabled>\n"
             "    <relaysEnabled>false</relaysEnabled>\n    <natEnabled>false</natEnabled>\n    <urAccepted>-1</urAccepted>\n"
             "    <autoUpgradeIntervalH>0</autoUpgradeIntervalH>\n    <crashReportingEnabled>false</crashReportingEnabled>\n"
             "    <startBrowser>false</startBrowser>\n    <minHomeDiskFree unit=\"%\">0</minHomeDiskFree>\n  </options>\n"
             "</configuration>\n";
    }
    void start() {
        pid = tavro::testing::spawnTool(
            {"syncthing", "serve", "--home=" + home, "--no-browser", "--no-restart", "--logfile=" + home + "/syncthing.log"}, home,
            home + "/stdout.log", true);
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitExit(pid);
            pid = 0;
        }
    }
    Device device() const {
        Device d;
        d.DeviceID = id;
        d.APIKey = key;
        d.APIAddress = "127.0.0.1";
        d.APIPort = gui;
        return d;
    }
};

}  // namespace

TEST(SyncthingEndToEnd, MonitorsTwoRealInstances) {
    if (access("/usr/bin/syncthing", X_OK) != 0) GTEST_SKIP() << "syncthing is not installed (Debian package syncthing)";
    tavro::testing::TempDir tmp("tavro-e2e-");
    const std::string& root = tmp.path();
    chmod(root.c_str(), 0755);
    Instance a{"alpha", root + "/alpha", "", "e2e-key-alpha"}, b{"beta", root + "/beta", "", "e2e-key-beta"};
    for (Instance* i : {&a, &b}) {
        i->gui = freePort();
        i->listen = freePort();
        i->generate();
        ASSERT_EQ(i->id.size(), 63u) << i->id;
    }
    // alpha has a file in a folder that beta cannot write into: beta reports
    // a folder error for it.
    std::string dataA = a.home + "/data", dataB = b.home + "/data";
    fs::create_directories(dataA + "/locked");
    fs::create_directories(dataB + "/locked");
    std::ofstream(dataA + "/locked/file.txt") << "hello from alpha\n";
    std::ofstream(dataA + "/plain.txt") << "plain\n";
    if (geteuid() == 0) {
        for (auto& p : fs::recursive_directory_iterator(root)) lchown(p.path().c_str(), 65534, 65534);
    }
    // Beta's copy belongs to root and is read-only: Syncthing (running as
    // nobody) can neither write into it nor lift its mode.
    if (geteuid() == 0) lchown((dataB + "/locked").c_str(), 0, 0);
    chmod((dataB + "/locked").c_str(), 0555);
    a.writeConfig(b, dataA);
    b.writeConfig(a, dataB);
    a.start();
    b.start();
    struct Cleanup {  // before the directory goes
        Instance &a, &b;
        ~Cleanup() {
            a.stop();
            b.stop();
            chmod((b.home + "/data/locked").c_str(), 0755);
        }
    } cleanup{a, b};

    auto opened = newRAMDB(root + "/tavro.db", "");
    ASSERT_TRUE(opened) << opened.error().message();
    std::shared_ptr<DB> db = *opened;
    ASSERT_TRUE(db->SetDevice(a.device()));
    ASSERT_TRUE(db->SetDevice(b.device()));

    // Before the clients: their pooled connections are sockets of this
    // context and are closed when the clients go.
    asio::io_context io;
    Transport transport{net::deviceClientContext(), std::make_shared<TunnelManager>()};
    auto client = newDeviceClient(transport);
    auto resolver = setupResolver(true, true, {}, db, client);
    auto controller = devicePollerService(db, resolver, client, newEventClient(transport), 1s, 1s, defaultDevicePollerSinks(db), nullptr);
    controller->checkInterval = 200ms;
    auto work = asio::make_work_guard(io);
    asio::co_spawn(io, controller->Serve(), asio::detached);
    std::thread t1([&] { io.run(); }), t2([&] { io.run(); });
    struct Stopper {
        std::shared_ptr<DeviceController> c;
        asio::io_context& io;
        std::thread &t1, &t2;
        ~Stopper() {
            c->Stop();
            std::this_thread::sleep_for(300ms);
            io.stop();
            t1.join();
            t2.join();
        }
    } stopper{controller, io, t1, t2};

    // Status, version and configuration of both.
    for (Instance* i : {&a, &b}) {
        SCOPED_TRACE(i->name);
        ASSERT_TRUE(eventually([&] { return db->GetDeviceStatus(i->id).has_value(); }, 60s)) << slurp(i->home + "/syncthing.log");
        EXPECT_EQ(db->GetDeviceStatus(i->id)->Device, i->id);
        ASSERT_TRUE(eventually([&] { return db->GetDeviceVersion(i->id).has_value(); }, 30s));
        EXPECT_TRUE(db->GetDeviceVersion(i->id)->Version.starts_with("v1.")) << db->GetDeviceVersion(i->id)->Version;
        ASSERT_TRUE(eventually([&] { return db->GetDeviceConfig(i->id, "polled").has_value(); }, 30s));
        std::string cfg = db->GetDeviceConfig(i->id, "polled")->Configuration.str();
        EXPECT_NE(cfg.find("\"e2e-folder\""), std::string::npos);
        EXPECT_NE(cfg.find(a.id), std::string::npos);
        EXPECT_NE(cfg.find(b.id), std::string::npos);
        // The label comes from the device's own name in its configuration.
        EXPECT_TRUE(eventually([&] { return db->GetDevice(i->id)->Label == i->name; }, 10s));
        // The error of the polls made before the instance listened is
        // cleared once a poll has succeeded (after that poll's records).
        EXPECT_TRUE(eventually([&] {
            auto err = db->GetDeviceError(i->id);
            return err && !err->has_value();
        }, 10s)) << db->GetDeviceError(i->id).value_or(std::nullopt).value_or("(no record)");
    }

    // Folder summaries and folder errors from the event streams. The event
    // poller's first request often comes before Syncthing answers; it tries
    // again after its backoff (a minute), so the first summary may take that
    // long and more on a slow machine.
    EXPECT_TRUE(eventually([&] { return db->GetDeviceFolderSummary(a.id, "e2e-folder").has_value(); }, 150s));
    EXPECT_TRUE(eventually([&] {
        auto s = db->GetDeviceFolderSummary(a.id, "e2e-folder");
        return s && s->GlobalFiles >= 2;
    }, 60s));
    if (geteuid() == 0) {
        ASSERT_TRUE(eventually([&] {
            auto e = db->ListDeviceFolderErrors(b.id, "e2e-folder");
            return e && !e->empty();
        }, 90s)) << slurp(b.home + "/syncthing.log");
        auto errs = *db->ListDeviceFolderErrors(b.id, "e2e-folder");
        // The directory cannot take alpha's mode and the file cannot be written.
        EXPECT_TRUE(errs.front().Path.starts_with("locked")) << errs.front().Path;
        EXPECT_TRUE(errs.front().Error.find("not permitted") != std::string::npos ||
                    errs.front().Error.find("permission denied") != std::string::npos)
            << errs.front().Error;
    }

    // beta stops: its error is recorded; it comes back: cleared.
    b.stop();
    ASSERT_TRUE(eventually([&] {
        auto e = db->GetDeviceError(b.id);
        return e && e->has_value();
    }, 30s));
    EXPECT_NE(db->GetDeviceError(b.id)->value().find("connection refused"), std::string::npos) << db->GetDeviceError(b.id)->value();
    b.start();
    EXPECT_TRUE(eventually([&] {
        auto e = db->GetDeviceError(b.id);
        return e && !e->has_value();
    }, 60s));
}

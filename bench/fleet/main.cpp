// Fleet benchmark: a device simulator process serves N devices on loopback;
// this process monitors them with the controller, status and event pollers
// and a real database. Reports CPU and resident memory per device, and the
// CPU cost of one device request through the client stack beside a bare
// OpenSSL HTTPS client doing the same keep-alive requests.
//
//   fleet_bench [--devices N] [--interval-ms MS] [--seconds S] [--requests R]
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "monitor/controller.hpp"
#include "monitor/devicejson.hpp"
#include "monitor/fdlimit.hpp"
#include "monitor/devicerequest.hpp"
#include "monitor/httpclient.hpp"
#include "net/tlsconn.hpp"
#include "store/ramdb.hpp"

using namespace tavro;
using namespace tavro::monitor;
namespace asio = boost::asio;

namespace {

// User plus system time of the whole process, so work on the io threads and in OpenSSL counts
// alike. RUSAGE_SELF leaves child processes out, which keeps the simulator's CPU out of every
// figure taken as a difference of two calls.
double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Scans for the VmRSS line and lets stol skip the blanks and stop at the unit, so "VmRSS:   5120
// kB" gives 5120. The result is 0 when the file or the line is missing.
long rssKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// Binding to port 0 makes the kernel choose a port, which is read back from the socket. The
// acceptor closes on return, so that the simulator can then bind the same number itself.
uint16_t freePort() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// A bare HTTPS/1.1 keep-alive client: blocking socket, OpenSSL, no parsing
// beyond finding the end of each answer.
double bareRequests(uint16_t port, const std::string& key, int n) {
    // The result is CPU seconds per request, or -1 when the handshake fails or the connection ends
    // before an answer is complete.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, static_cast<int>(s.native_handle()));
    if (SSL_connect(ssl) != 1) return -1;
    std::string req = "GET /rest/system/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " + key + "\r\n\r\n";
    char buf[16384];
    // The clock starts after the handshake, so only the keep-alive requests are measured, as in
    // the coroutine that times the client stack.
    double c0 = cpuSeconds();
    for (int i = 0; i < n; ++i) {
        SSL_write(ssl, req.data(), static_cast<int>(req.size()));
        std::string got;
        // npos means that the end of the header has not been seen yet; afterwards this is the full
        // size of the answer, header included.
        size_t need = std::string::npos;
        while (need == std::string::npos || got.size() < need) {
            int r = SSL_read(ssl, buf, sizeof buf);
            if (r <= 0) return -1;
            got.append(buf, static_cast<size_t>(r));
            size_t h = got.find("\r\n\r\n");
            if (need == std::string::npos && h != std::string::npos) {
                size_t cl = got.find("Content-Length: ");
                // 16 is the length of "Content-Length: ", and stoul stops at the line end. With
                // the blank line found at offset 120 and a length of 300, reading goes on until
                // 120 + 4 + 300 = 424 bytes are there.
                need = h + 4 + std::stoul(got.substr(cl + 16));
            }
        }
    }
    double c1 = cpuSeconds();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return (c1 - c0) / n;
}

}  // namespace

int main(int argc, char** argv) {
    int devices = 2000, intervalMs = 5000, seconds = 30, requests = 5000;
    // Options are read in pairs: a last option without a value is ignored, and an unknown one is
    // skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        int v = std::atoi(argv[i + 1]);
        if (a == "--devices") devices = v;
        else if (a == "--interval-ms") intervalMs = v;
        else if (a == "--seconds") seconds = std::min(v, 600);
        else if (a == "--requests") requests = std::min(v, 100000);
    }
    ensureOpenFileLimit(devices);
    // Discards log lines, which would otherwise mix with the report.
    setLogSink([](std::string_view) {});
    // The process ID in the name keeps runs at the same time apart.
    std::string dir = std::filesystem::temp_directory_path() / ("fleet-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    uint16_t port = freePort();
    std::string ids = dir + "/ids.tsv";
    pid_t sim = fork();
    if (sim == 0) {
        std::string p = std::to_string(port), n = std::to_string(devices);
        execl(DEVICESIM_PATH, "devicesim", "--listen", ("127.0.0.1:" + p).c_str(), "--devices", n.c_str(), "--ids-file",
              ids.c_str(), "--event-interval-ms", "10000", "--event-timeout-ms", "60000", static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from
        // the parent.
        _exit(127);
    }
    // The IDs file appearing is the sign that the simulator is up. The wait ends after 100 steps
    // of 100 ms, about 10 s, at the latest.
    for (int i = 0; i < 100 && !std::filesystem::exists(ids); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::pair<std::string, std::string>> keys;  // key, id
    {
        std::ifstream f(ids);
        std::string line;
        while (std::getline(f, line)) {
            std::istringstream ls(line);
            std::string k, id;
            // Takes the first two blank-separated fields, key before ID, and ignores the rest of
            // the line.
            if (ls >> k >> id) keys.emplace_back(k, id);
        }
    }
    std::printf("simulator: %zu devices on 127.0.0.1:%u (separate process)\n", keys.size(), port);

    // ---- request cost ----
    {
        Device d{.DeviceID = keys[0].second, .APIKey = keys[0].first, .APIPort = port, .APIAddress = "127.0.0.1"};
        auto client = newReadallHTTPClient(Transport{net::deviceClientContext(), nullptr}, std::chrono::seconds(10));
        asio::io_context io;
        auto f = asio::co_spawn(io, [&]() -> asio::awaitable<double> {
            DeviceStatus st;
            co_await deviceRequest(*client, d, "GET", "/rest/system/status", std::nullopt,
                                   decodeInto(st));  // warm: connect
            double c0 = cpuSeconds();
            for (int i = 0; i < requests; ++i) {
                co_await deviceRequest(*client, d, "GET", "/rest/system/status", std::nullopt,
                                       decodeInto(st));
            }
            co_return (cpuSeconds() - c0) / requests;
        }(), asio::use_future);
        // Returns once the coroutine has finished, so the get() below does not wait; it would
        // rethrow an exception from the coroutine.
        io.run();
        double ours = f.get();
        double bare = bareRequests(port, keys[0].first, requests);
        std::printf("request cost (%d keep-alive status requests, CPU of this process):\n", requests);
        std::printf("  client stack + JSON decode: %.1f us/request\n", ours * 1e6);
        std::printf("  bare OpenSSL client:        %.1f us/request\n", bare * 1e6);
        std::printf("  ratio: %.2f\n", ours / bare);
    }

    // ---- fleet ----
    long rss0 = rssKiB();
    // The memory baseline is taken before this, so the database and the pollers count towards the
    // fleet's share.
    auto opened = newRAMDB(dir + "/tavro.db", "");
    if (!opened) {
        std::fprintf(stderr, "database: %s\n", opened.error().message().c_str());
        return 1;
    }
    std::shared_ptr<DB> db = *opened;
    // The devices share one address and port and differ only in ID and key.
    for (auto& [k, id] : keys) db->SetDevice(Device{.DeviceID = id, .APIKey = k, .APIPort = port, .APIAddress = "127.0.0.1"});
    Transport transport{net::deviceClientContext(), nullptr};
    auto client = newDeviceClient(transport);
    client->lim().setCapacity(100);
    auto resolver = setupResolver(true, true, {}, db, client);
    auto ctl = devicePollerService(db, resolver, client, newEventClient(transport), std::chrono::milliseconds(intervalMs), std::chrono::milliseconds(intervalMs),
                                   defaultDevicePollerSinks(db), nullptr);
    // Set before Serve is spawned and before any thread runs the io_context, so no other thread
    // can be reading it yet.
    ctl->checkInterval = std::chrono::milliseconds(100);
    asio::io_context io;
    // Keeps io.run() from returning while no work is pending; the threads end only through
    // io.stop() below.
    auto work = asio::make_work_guard(io);
    asio::co_spawn(io, ctl->Serve(), asio::detached);
    // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 2.
    unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> ts;
    for (unsigned i = 0; i < threads; ++i) ts.emplace_back([&] { io.run(); });

    // Warm up one interval (every device polled once, event streams open).
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs + 2000));
    double c0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double cpu = cpuSeconds() - c0;
    // The time that really passed is the divisor, since a sleep may last longer than asked.
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long rss1 = rssKiB();
    size_t polled = 0;
    for (auto& [k, id] : keys) polled += db->GetDeviceStatus(id).has_value();
    // Example: 6 s of CPU in 30 s is 0.2 cores, so 2000 devices give 10000 per core. The 5-minute
    // figure multiplies this by 300000 / 5000 = 60, which assumes that CPU falls in proportion to
    // the polling rate.
    double cores = cpu / wall;
    std::printf("fleet: %zu devices, status interval %.1f s, %u threads, measured %.0f s\n", keys.size(), intervalMs / 1000.0, threads, wall);
    std::printf("  devices with a stored status: %zu\n", polled);
    std::printf("  CPU: %.3f cores -> %.0f devices per core at this interval (%.0f at 5 min)\n", cores,
                cores > 0 ? keys.size() / cores : 0.0, cores > 0 ? keys.size() / cores * (300000.0 / intervalMs) : 0.0);
    std::printf("  resident memory: %.1f MiB for the fleet, %.1f KiB per device (process %.1f MiB)\n", (rss1 - rss0) / 1024.0,
                static_cast<double>(rss1 - rss0) / keys.size(), rss1 / 1024.0);
    // Needed because the _exit at the end does not flush stdio; without it, output to a pipe or
    // file could be lost.
    std::fflush(stdout);

    // The order matters: the pollers are told to stop while the threads still run and can carry
    // that out for half a second, then the threads are ended and joined, and only then do the
    // simulator and the directory with the database go away.
    ctl->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    io.stop();
    for (auto& t : ts) t.join();
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    std::filesystem::remove_all(dir);
    _exit(0);  // pollers still hold event requests; nothing left to clean up
}

// Configuration regeneration across a simulated fleet: the device simulator
// (a separate process) serves N devices; each device carries one of five
// tags, each tag five templates ("set" and "python" mixed). After one status
// read per device (stored as "polled"), one full regeneration pass runs for
// every device at once through the concurrency-limited client, as the
// configuration pollers do after a template change. Prints the time per
// device regeneration (evaluation, encoding, post, read-back, storing) and
// the CPU share of this process (the server side) during the pass.
//
// Usage: bench_configpoll [devices=1000] [threads=2] [concurrency=100]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/log.hpp"
#include "configpoll/configpoller.hpp"
#include "monitor/devicerequest.hpp"
#include "monitor/httpclient.hpp"
#include "net/tlsconn.hpp"
#include "store/ramdb.hpp"

using namespace tavro;
namespace asio = boost::asio;
using clk = std::chrono::steady_clock;

namespace {

// Adds user and system time of the whole process, all its threads together, so the result can grow
// faster than wall time. RUSAGE_SELF leaves out child processes, which keeps the forked simulator
// out of the server's figure.
double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct NoAddresser : monitor::Addresser {
    asio::awaitable<Result<std::string>> Lookup(std::string) override { co_return fail(monitor::errAddressNotFound); }
};

// Tallies poller outcomes. An Error that tests false means success and counts in ok. The counters
// are atomic because runAll may resume pollers on several threads at once.
struct Counter : configpoll::ConfigHook {
    std::atomic<int> ok{0}, failed{0}, changed_{0};
    void changed(const std::string&, const std::string&, const std::string&) override { ++changed_; }
    void error(const std::string&, const Error& e) override { e ? ++failed : ++ok; }
};

// One context for the whole run: the client's pooled connections stay bound
// to the context they were made on.
asio::io_context& benchContext() {
    // Made on the first call and destroyed at program exit, so it outlives the client and the
    // pollers, which are locals of main.
    static asio::io_context io;
    return io;
}

// Starts make(i) for i from 0 to n - 1 and returns once the context has no work left. make is held
// by value until then: a coroutine lambda reads its captures through the lambda object, so that
// object must outlive the coroutines it started.
template <class F>
void runAll(int threads, int n, F make) {
    auto& io = benchContext();
    // A context that has run out of work stays stopped, and run() would return at once; the second
    // and later calls of runAll depend on this reset.
    io.restart();
    std::atomic<int> left{n};
    for (int i = 0; i < n; ++i) asio::co_spawn(io, make(i), [&](std::exception_ptr) { --left; });
    std::vector<std::thread> ts;
    // Starts at 1 because the calling thread runs the context too: with threads = 2 one extra
    // thread is made, with 1 none.
    for (int i = 1; i < threads; ++i) ts.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : ts) t.join();
}

// CPU seconds used so far by another process (from /proc).
double procCPUSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    // The second field is the program name in parentheses and may itself hold spaces or brackets,
    // so fields are split only after the last bracket. Skipping two characters makes the first
    // token field 3.
    auto p = line.rfind(')');
    if (p == std::string::npos) return 0;
    std::istringstream in(line.substr(p + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        // Fields 14 and 15 are user and system time in clock ticks: 250 and 50 at 100 ticks a
        // second give 3.0 seconds.
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
    int devices = argc > 1 ? std::atoi(argv[1]) : 1000;
    int threads = argc > 2 ? std::atoi(argv[2]) : 2;
    int concurrency = argc > 3 ? std::atoi(argv[3]) : 100;
    setLogSink([](std::string_view l) { std::fprintf(stderr, "%.*s\n", int(l.size()), l.data()); });

    auto dir = std::filesystem::temp_directory_path() / ("bench-configpoll-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string ids = (dir / "ids").string();
    // Gives a port from 20000 to 39999, so runs with different process IDs seldom meet: process
    // 45123 gets 25123.
    std::string port = std::to_string(20000 + getpid() % 20000);
    pid_t sim = fork();
    if (sim == 0) {
        execl(DEVICESIM_BINARY, "devicesim", "--listen", ("127.0.0.1:" + port).c_str(), "--devices",
              std::to_string(devices).c_str(), "--folders", "4", "--event-interval-ms", "0", "--ids-file", ids.c_str(),
              (char*)nullptr);
        // Reached only when execl fails. _exit skips the exit handlers and the flushing of buffers
        // copied from the parent.
        _exit(127);
    }
    // The ids file is the sign that the simulator is up; the wait lasts at most about 300 x 100 ms
    // = 30 s.
    for (int i = 0; i < 300 && !std::filesystem::exists(ids); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!std::filesystem::exists(ids)) {
        std::fprintf(stderr, "devicesim did not start\n");
        kill(sim, SIGTERM);
        return 1;
    }

    auto db = *newRAMDB((dir / "tavro.db").string(), "");
    std::vector<std::string> deviceIDs;
    {
        std::ifstream f(ids);
        std::string line;
        while (std::getline(f, line)) {
            std::istringstream ls(line);
            std::string key, id;
            ls >> key >> id;
            Device d;
            d.DeviceID = id;
            d.APIKey = key;
            d.APIAddress = "127.0.0.1";
            d.APIPort = std::stoi(port);
            (void)db->SetDevice(d);
            (void)db->SetDeviceTag(id, "tag" + std::to_string(deviceIDs.size() % 5));
            // Pushed after the tag is set, so size() above was still this device's own index: the
            // eighth device, index 7, got tag2.
            deviceIDs.push_back(id);
        }
    }
    // Five templates per tag: three "set", two "python".
    for (int tag = 0; tag < 5; ++tag) {
        std::string tg = "tag" + std::to_string(tag);
        auto add = [&](std::string op, std::string key, std::string body, int prio) {
            Template t;
            t.Op = std::move(op);
            t.Key = std::move(key);
            t.Template = std::move(body);
            t.Priority = prio;
            auto id = db->SetTemplate(t);
            (void)db->SetTemplateTag(*id, tg);
        };
        add("set", "options.maxSendKbps", "{{ len (index .Current \"folders\") }}", 10);
        add("set", "gui.theme", "\"dark\"", 20);
        add("set", "options.listenAddresses", "{{ json (strings \"tcp://0.0.0.0:22000\" \"quic://0.0.0.0:22000\") }}", 30);
        add("python", "",
            "def label(folders):\n    for f in folders:\n        f['label'] = 'Managed ' + f['id']\n"
            "label(cfg['folders'])\ndebug('labelled ' + str(len(cfg['folders'])))\n", 40);
        add("python", "", "cfg['options']['relaysEnabled'] = pick_one([True, False])\n", 50);
    }

    auto client = monitor::newDeviceClient(monitor::Transport{net::deviceClientContext(), nullptr});
    // runAll starts the coroutines of all devices together, so this capacity is what bounds the
    // requests in flight.
    client->lim().setCapacity(concurrency);
    auto resolver = std::make_shared<monitor::Resolver>(db, std::make_shared<NoAddresser>());

    // The status read: store each device's configuration as "polled".
    std::atomic<int> polledOK{0};
    runAll(threads, devices, [&](int i) -> asio::awaitable<void> {
        auto dev = co_await resolver->Resolve(deviceIDs[i]);
        if (!dev) co_return;
        Value cfg;
        std::string text;
        auto st = co_await monitor::deviceRequest(*client, *dev, "GET", "/rest/system/config", std::nullopt,
                                                  [&](std::string_view b) -> Status {
                                                      // b is only a view, so the body is copied to outlast
                                                      // the callback and be stored after the request ends.
                                                      text = std::string(b);
                                                      return {};
                                                  });
        if (st && db->SetDeviceConfig(deviceIDs[i], "polled", text, false)) ++polledOK;
    });
    std::printf("devices %d, polled %d, templates %zu, threads %d, concurrency %d\n", devices, polledOK.load(),
                db->ListTemplates()->size(), threads, concurrency);

    auto hooks = std::make_shared<Counter>();
    std::vector<std::shared_ptr<configpoll::ConfigPoller>> pollers;
    for (auto& id : deviceIDs)
        pollers.push_back(std::make_shared<configpoll::ConfigPoller>(id, db, resolver, client, false, std::chrono::hours(1), hooks));

    double cpu0 = cpuSeconds();
    double sim0 = procCPUSeconds(sim);
    auto t0 = clk::now();
    runAll(threads, devices, [&](int i) { return pollers[i]->pass(); });
    double wall = std::chrono::duration<double>(clk::now() - t0).count();
    double cpu = cpuSeconds() - cpu0;
    // Read while the simulator still runs: its /proc entry is gone once it has been stopped and
    // waited for.
    double simCPU = procCPUSeconds(sim) - sim0;

    std::printf("full regeneration: %d pushed, %d failed, wall %.3f s\n", hooks->changed_.load(), hooks->failed.load(), wall);
    std::printf("per device: %.3f ms wall (fleet throughput %.0f devices/s), %.3f ms server CPU\n",
                wall * 1000 / devices, devices / wall, cpu * 1000 / devices);
    // CPU seconds over wall seconds gives busy cores: 3 s of CPU in 2 s is 1.50 cores, 19% of 8
    // cores.
    std::printf("server CPU share: %.2f cores (%.0f%% of %u cores)\n", cpu / wall, 100 * cpu / wall / std::thread::hardware_concurrency(),
                std::thread::hardware_concurrency());

    std::printf("device simulator CPU: %.3f ms per device (%.2f cores; it runs on one thread)\n", simCPU * 1000 / devices,
                simCPU / wall);

    // Second pass: everything is up to date, nothing is generated.
    cpu0 = cpuSeconds();
    t0 = clk::now();
    runAll(threads, devices, [&](int i) { return pollers[i]->pass(); });
    wall = std::chrono::duration<double>(clk::now() - t0).count();
    cpu = cpuSeconds() - cpu0;
    // changed_ is not reset between the passes, so the total equals the first pass's count when
    // the idle pass pushed nothing.
    std::printf("idle pass: %.3f ms wall per device, %.4f ms CPU per device, pushed total %d\n", wall * 1000 / devices,
                cpu * 1000 / devices, hooks->changed_.load());

    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    std::filesystem::remove_all(dir);
    return 0;
}

// tavrotunnelsrv: keeps one idle tunnel registered at the server for a device
// at all times, and splices each tunnel the server starts using to the
// device's local REST API.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <memory>

#include "common/log.hpp"
#include "common/options.hpp"
#include "tunnel/tunnel.hpp"

namespace asio = boost::asio;
using namespace tavro;
using namespace tavro::tunnel;

namespace {

constexpr const char* kAppName = "tavrotunnelsrv";
constexpr const char* kAppHelp =
    "\n\tAll options can be set as flags or environment variables. The\n\tenvironment variable corresponding to each "
    "flag is named in upper\n\tcase, with underscores and the TAVROTUNNELSRV_ prefix. For example,\n\tthe option "
    "--syncthing-device can be set by the environment variable\n\tTAVROTUNNELSRV_SYNCTHING_DEVICE. For boolean flags, "
    "use the\n\tenvironment values \"true\" or \"false\".";

struct Options {
    std::string syncthingDevice;
    std::string syncthingAddr;
    std::string tavroAddr;
    bool tavroTLS = false;
    bool tavroTLSInsecure = false;
    std::string tavroTLSCA;
    bool debug = false;
    bool dump = false;
};

// Opens a tunnel whenever none is waiting, and counts what becomes of them.
// While the server cannot be reached, every 2 s.
asio::awaitable<void> run(TunnelConfig cfg) {
    ReportQueue reports(co_await asio::this_coro::executor, 9);
    cfg.reports = &reports;
    int inactive = 0, active = 0;
    for (;;) {
        if (inactive < 1) {
            auto t = std::make_shared<Tunnel>(cfg);
            auto st = co_await t->start();
            if (!st) logf("Starting tunnel: %v", st.error());
            else ++inactive;
        }
        auto r = co_await reports.receive(std::chrono::seconds(2));
        if (r == Report::activated) {
            logLine("Tunnel activated");
            ++active;
            --inactive;
        } else if (r == Report::activeClosed) {
            logLine("Active tunnel closed");
            --active;
        } else if (r == Report::inactiveClosed) {
            logLine("Inactive tunnel closed");
            --inactive;
        }
        if (cfg.debug) logf("Tunnels: %d inactive, %d active", inactive, active);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    OptionParser p(kAppHelp, "TAVROTUNNELSRV_");
    p.addString("syncthing-device", "Syncthing device ID", o.syncthingDevice).required().placeholder("DEVICEID");
    p.addString("syncthing-addr", "Syncthing address (host:port)", o.syncthingAddr, "127.0.0.1:8384");
    p.addString("tavro-addr", "Tavro address", o.tavroAddr).required().placeholder("HOST:PORT");
    p.addBool("tavro-tls", "Use TLS towards Tavro", o.tavroTLS);
    p.addBool("tavro-tls-insecure", "Skip TLS validation towards Tavro", o.tavroTLSInsecure);
    p.addString("tavro-tls-ca", "Trust the certificates of this PEM file towards Tavro (its own certificate or a CA; implies tavro-tls)",
                o.tavroTLSCA)
        .placeholder("FILE");
    p.addBool("debug", "Print debug data", o.debug);
    p.addBool("dump", "Dump tunneled data (implies debug)", o.dump);
    p.parseOrExit(argc, argv);

    if (o.dump) o.debug = true;
    if (o.tavroTLSInsecure || !o.tavroTLSCA.empty()) o.tavroTLS = true;

    TunnelConfig cfg;
    cfg.tavroAddress = o.tavroAddr;
    cfg.tavroTLS = o.tavroTLS;
    cfg.tavroInsecure = o.tavroTLSInsecure;
    cfg.stDeviceID = o.syncthingDevice;
    cfg.stAddress = o.syncthingAddr;
    cfg.debug = o.debug;
    cfg.dump = o.dump;
    if (cfg.tavroTLS) {
        auto ctx = tavroClientContext(o.tavroTLSCA, o.tavroTLSInsecure);
        if (!ctx) {
            logf("Trusted certificates for Tavro: %v", ctx.error());
            std::fflush(nullptr);
            return 1;
        }
        cfg.tavroContext = *ctx;
    }

    logf("%s starting\n", kAppName);
    asio::io_context io(1);
    asio::co_spawn(io, run(std::move(cfg)), asio::detached);
    io.run();
    return 1;
}

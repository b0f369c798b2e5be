// tavrotunnelsrv: keeps one idle tunnel registered at the server for a device
// at all times, and splices each tunnel the server starts using to the
// device's local REST API.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <vector>

#include "common/duration.hpp"
#include "common/log.hpp"
#include "common/options.hpp"
#include "tunnel/backoff.hpp"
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
    std::string syncthingHome;
    std::string syncthingCert;
    std::string syncthingKey;
    bool debug = false;
    bool dump = false;
};

using Clock = std::chrono::steady_clock;

// An idle tunnel that stayed registered this long was not taken over: its
// closing (a server restart) is no reason to wait before the next.
constexpr Clock::duration kLongHold = std::chrono::seconds(60);

// Opens a tunnel whenever none is waiting, and counts what becomes of them.
// After a failed start, or an idle tunnel closed soon after it was
// registered (a server that closes holds, a second agent for the device),
// the next one waits for the back-off; a tunnel that is used, or one that
// stayed idle for long, ends the trouble. Trouble is logged once per change
// of what went wrong, not once per try (with --debug, each try's wait).
asio::awaitable<void> run(TunnelConfig cfg) {
    ReportQueue reports(co_await asio::this_coro::executor, 9);
    cfg.reports = &reports;
    int inactive = 0, active = 0;
    Backoff backoff;
    Clock::time_point retryAt{}, heldSince{};
    std::string trouble;  // the last trouble logged; empty while all is well
    auto troubled = [&](const std::string& line) {
        if (line != trouble) logLine(line);
        trouble = line;
        auto pause = backoff.next();
        retryAt = Clock::now() + pause;
        return pause;
    };
    auto untroubled = [&] {
        trouble.clear();
        backoff.reset();
    };
    for (;;) {
        std::optional<Backoff::duration> pause;
        if (inactive < 1 && Clock::now() >= retryAt) {
            cfg.quiet = !trouble.empty();
            auto t = std::make_shared<Tunnel>(cfg);
            auto st = co_await t->start();
            if (!st) {
                pause = troubled(strprintf("Starting tunnel: %v", st.error()));
            } else {
                if (trouble.starts_with("Starting tunnel:")) {
                    logLine("Registered with Tavro again");
                    trouble = "registered";
                }
                ++inactive;
                heldSince = Clock::now();
            }
        }
        auto wait = std::chrono::milliseconds(2000);
        if (inactive < 1) {
            // Rounded up: a wait cut short by rounding would spin until then.
            auto until = std::chrono::ceil<std::chrono::milliseconds>(retryAt - Clock::now());
            wait = std::clamp(until, std::chrono::milliseconds(0), wait);
        }
        auto r = co_await reports.receive(wait);
        if (r == Report::activated) {
            logLine("Tunnel activated");
            ++active;
            --inactive;
            untroubled();
        } else if (r == Report::activeClosed) {
            logLine("Active tunnel closed");
            --active;
        } else if (r == Report::inactiveClosed) {
            --inactive;
            if (Clock::now() - heldSince >= kLongHold) {
                logLine("Inactive tunnel closed");
                untroubled();
                retryAt = Clock::now();
            } else {
                pause = troubled("Inactive tunnel closed");
            }
        }
        if (cfg.debug) logf("Tunnels: %d inactive, %d active", inactive, active);
        if (cfg.debug && pause) logf("Next tunnel in %s", formatDuration(*pause));
    }
}

// The server holds a connection for the device only for an agent that
// presents the device's own certificate: Syncthing's, from the home given or
// found in Syncthing's default places. False (after a log line) when the
// files chosen cannot be used or are another device's; nothing found where
// nothing was chosen is only a warning.
bool presentDeviceCertificate(const Options& o, SSL_CTX* ctx) {
    std::string cert = o.syncthingCert, key = o.syncthingKey;
    bool chosen = !o.syncthingHome.empty() || !cert.empty() || !key.empty();
    std::vector<std::string> homes = o.syncthingHome.empty() ? syncthingHomeCandidates() : std::vector{o.syncthingHome};
    std::string home = homes.empty() ? "" : homes.front();
    for (const auto& h : homes) {
        struct stat st;
        if (::stat((h + "/cert.pem").c_str(), &st) == 0) {
            home = h;
            break;
        }
    }
    if (cert.empty() && !home.empty()) cert = home + "/cert.pem";
    if (key.empty() && !home.empty()) key = home + "/key.pem";
    auto id = cert.empty() ? Result<std::string>(fail("no Syncthing home directory")) : useDeviceCertificate(ctx, cert, key);
    if (!id && chosen) {
        logf("Syncthing certificate: %v", id.error());
        return false;
    }
    if (!id) {
        logf("No Syncthing certificate found (%v): Tavro holds tunnels without one only when it runs with "
             "--insecure-hold; see --syncthing-home", id.error());
        return true;
    }
    if (*id != o.syncthingDevice) {
        logf("Syncthing certificate: %s is the certificate of device %s, not %s", cert, *id, o.syncthingDevice);
        return false;
    }
    return true;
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
    p.addString("syncthing-home", "Syncthing's home directory, whose cert.pem and key.pem prove to Tavro that the agent speaks "
                "for the device (default: Syncthing's own default)", o.syncthingHome)
        .placeholder("DIR");
    p.addString("syncthing-cert", "The device's certificate (default: cert.pem in the Syncthing home)", o.syncthingCert)
        .placeholder("FILE");
    p.addString("syncthing-key", "The device's private key (default: key.pem in the Syncthing home)", o.syncthingKey)
        .placeholder("FILE");
    p.addBool("debug", "Print debug data", o.debug);
    p.addBool("dump", "Dump tunneled data (implies debug)", o.dump);
    p.parseOrExit(argc, argv);

    if (o.dump) o.debug = true;
    if (o.tavroTLSInsecure || !o.tavroTLSCA.empty()) o.tavroTLS = true;

    logf("%s starting\n", kAppName);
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
        if (!presentDeviceCertificate(o, *ctx)) {
            std::fflush(nullptr);
            return 1;
        }
    } else {
        logLine("Without TLS towards Tavro the device's certificate cannot be presented: Tavro holds tunnels for this "
                "agent only when it runs with --insecure-hold");
    }

    asio::io_context io(1);
    asio::co_spawn(io, run(std::move(cfg)), asio::detached);
    io.run();
    return 1;
}

#include "enroll/enroll.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "common/deviceid.hpp"
#include "common/log.hpp"
#include "enroll/limiter.hpp"
#include "store/approval.hpp"
#include "net/server.hpp"

namespace tavro::enroll {

namespace asio = boost::asio;

std::optional<std::string> remoteIP(std::string_view remoteAddr) {
    size_t colon = remoteAddr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = remoteAddr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string_view::npos) return std::nullopt;  // an IPv6 address needs its brackets
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(std::string(host), ec);
    if (ec) return std::nullopt;
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).to_string();
    return ip.to_string();
}

net::Handler enrollHandler(std::shared_ptr<DB> db, EnrollDefaults defaults, EnrollPolicy policy) {
    auto d = std::make_shared<const EnrollDefaults>(std::move(defaults));
    auto p = std::make_shared<const EnrollPolicy>(std::move(policy));
    auto limiter = std::make_shared<EnrollLimiter>(p->newPerMinute);
    return [db, d, p, limiter](net::Request& req, net::Response& res) -> asio::awaitable<void> {
        // A client that sends its certificate with an intermediate is not a
        // Syncthing device.
        if (!req.tls || req.peerCertificates.size() != 1) {
            net::writeError(res, 400, "Missing certificate");
            co_return;
        }
        std::string deviceID = deviceIDFromCertificate(req.peerCertificates.front());
        auto ip = remoteIP(req.remoteAddr);
        if (!ip) {
            net::writeError(res, 400, "Missing remote addr");
            co_return;
        }
        // Also a known device may not move outside: it is polled where it
        // announces from.
        if (!p->allowFrom.empty() && !contains(p->allowFrom, *ip)) {
            if (limiter->firstRefusal(*ip)) logf("Enrollment from %s refused: not in an allowed network", *ip);
            net::writeError(res, 403, "enrollment is not allowed from " + *ip);
            co_return;
        }

        Device device;
        auto found = db->GetDevice(deviceID);
        if (found) {
            if (found->APIAddress == *ip) co_return;  // already known there
            device = std::move(*found);
            device.APIAddress = *ip;
            logf("Updating %s at %s", deviceID, *ip);
        } else if (found.error().is(errNotFound)) {
            auto verdict = limiter->admitNew(*ip);
            if (verdict != EnrollLimiter::Verdict::allowed) {
                if (verdict == EnrollLimiter::Verdict::refusedFirst)
                    logf("Enrollment from %s refused: more than %d new devices a minute from this address", *ip, p->newPerMinute);
                res.headers.set("Retry-After", "60");
                net::writeError(res, 429, "too many new devices from this address; try again later");
                co_return;
            }
            // Marked before it exists, so that no poller sees it unmarked.
            if (p->approval) {
                if (auto st = db->SetDeviceTag(deviceID, kPendingApprovalTag); !st) {
                    net::writeError(res, 500, "Internal Server Error");
                    co_return;
                }
            }
            device.DeviceID = deviceID;
            device.APIAddress = *ip;
            device.APIKey = d->apiKey;
            device.APIPort = d->apiPort;
            if (p->approval) logf("Enrolling %s at %s (waiting for approval)", deviceID, *ip);
            else logf("Enrolling %s at %s", deviceID, *ip);
        } else {
            // Not a verdict on the device: leave its record alone.
            net::writeError(res, 500, "Internal Server Error");
            co_return;
        }
        (void)db->SetDevice(device);
        for (auto& tag : d->tags) (void)db->SetDeviceTag(deviceID, tag);
    };
}

asio::awaitable<void> EnrollService::Serve() {
    net::ServerOptions so;
    so.listenAddress = opts_.address;
    so.tls = net::TLSSettings{.certPEM = opts_.certPEM, .keyPEM = opts_.keyPEM, .requireClientCertificate = true};
    so.logger = [](std::string_view line) { logLine(line); };
    // Anyone who reaches the listener can open connections; like the API's,
    // they are closed after 60 s without progress (handshake, request,
    // answer or idle), so that silent clients cannot pile up. A device
    // announces in one short request.
    so.readTimeout = so.writeTimeout = so.idleTimeout = std::chrono::seconds(60);
    // The announcement has no body to speak of: none larger is read.
    so.maxBodyBytes = 64u << 10;
    auto ex = co_await asio::this_coro::executor;
    auto srv = net::Server::listen(ex, std::move(so), enrollHandler(opts_.db, opts_.defaults, opts_.policy));
    if (!srv) {
        logf("Enrollment server: %v", srv.error());
        co_return;
    }
    logf("Enrollment server listening on %s", (*srv)->address());
    auto st = co_await (*srv)->serve();
    if (!st) logf("Enrollment server: %v", st.error());
}

}  // namespace tavro::enroll

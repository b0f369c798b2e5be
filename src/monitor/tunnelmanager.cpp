#include "monitor/tunnelmanager.hpp"

#include "common/deviceid.hpp"
#include "store/approval.hpp"
#include "store/db.hpp"

namespace tavro::monitor {

bool TunnelManager::put(const std::string& deviceID, std::shared_ptr<net::TakenConnection> conn) {
    std::lock_guard l(mut_);
    auto it = held_.find(deviceID);
    if (it != held_.end()) {
        it->second->close();
        it->second = std::move(conn);
        return true;
    }
    if (held_.size() >= max_) {
        conn->close();
        return false;
    }
    held_.emplace(deviceID, std::move(conn));
    return true;
}

std::shared_ptr<net::TakenConnection> TunnelManager::get(std::string_view deviceID) {
    std::lock_guard l(mut_);
    auto it = held_.find(deviceID);
    if (it == held_.end()) return nullptr;
    auto out = std::move(it->second);
    held_.erase(it);
    return out;
}

bool TunnelManager::admits(std::string_view deviceID) const {
    std::lock_guard l(mut_);
    return held_.size() < max_ || held_.contains(deviceID);
}

std::size_t TunnelManager::size() const {
    std::lock_guard l(mut_);
    return held_.size();
}

std::vector<std::string> TunnelManager::heldIDs() const {
    std::lock_guard l(mut_);
    std::vector<std::string> out;
    out.reserve(held_.size());
    for (auto& [id, conn] : held_) out.push_back(id);
    return out;
}

bool TunnelManager::release(std::string_view deviceID) {
    std::lock_guard l(mut_);
    auto it = held_.find(deviceID);
    if (it == held_.end()) return false;
    it->second->close();
    held_.erase(it);
    return true;
}

bool holdable(const Device& d) { return d.APIReverseHTTP && !pendingApproval(d); }

net::Handler reverseHTTPHold(std::shared_ptr<TunnelManager> tunnels, std::shared_ptr<SafeDB> db, HoldOptions opts) {
    return [tunnels, db, opts](net::Request& req, net::Response& res) -> boost::asio::awaitable<void> {
        auto form = req.form();
        if (!form) {
            net::writeError(res, 500, form.error().message());
            co_return;
        }
        std::string deviceID;
        for (auto& [k, v] : *form) {
            if (k == "deviceid") {
                deviceID = v;
                break;
            }
        }
        if (deviceID.empty()) {
            net::writeError(res, 400, "expected deviceid");
            co_return;
        }
        // The route needs no login, but whoever holds the connection gets
        // the server's requests to the device, API key included: the agent
        // proves that it speaks for the device with the device's own
        // certificate (Syncthing's, from the device's home), whose digest is
        // the device ID. A certificate that is sent is checked even when
        // holds without one are allowed.
        if (req.peerCertificates.empty()) {
            if (!opts.withoutCertificate) {
                net::writeError(res, 403, "client certificate required for device " + deviceID);
                co_return;
            }
        } else if (auto presented = deviceIDFromCertificate(req.peerCertificates.front()); presented != deviceID) {
            net::writeError(res, 403, "certificate is for device " + presented + ", not " + deviceID);
            co_return;
        }
        // Only what an operator set up is held, and never more connections
        // than the registry's bound.
        auto dev = db->GetDevice(deviceID);
        if (!dev || !holdable(*dev)) {
            net::writeError(res, 400, "no device with this deviceid is set for reverse HTTP");
            co_return;
        }
        if (!tunnels->admits(deviceID)) {
            net::writeError(res, 503, "too many held connections");
            co_return;
        }
        res.takeOver = [tunnels, deviceID](std::shared_ptr<net::TakenConnection> conn) -> boost::asio::awaitable<void> {
            // The answer goes out before the connection is registered, so
            // that no dial can write ahead of it.
            auto written = co_await conn->writeAll(kHoldAnswer.data(), kHoldAnswer.size());
            if (!written) {
                conn->close();
                co_return;
            }
            tunnels->put(deviceID, std::move(conn));
        };
    };
}

}  // namespace tavro::monitor

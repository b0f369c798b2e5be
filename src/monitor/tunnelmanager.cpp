#include "monitor/tunnelmanager.hpp"

namespace tavro::monitor {

void TunnelManager::put(const std::string& deviceID, boost::asio::ip::tcp::socket conn) {
    std::lock_guard l(mut_);
    auto it = held_.find(deviceID);
    if (it != held_.end()) {
        boost::system::error_code ec;
        it->second.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        it->second.close(ec);
        it->second = std::move(conn);
    } else {
        held_.emplace(deviceID, std::move(conn));
    }
}

std::optional<boost::asio::ip::tcp::socket> TunnelManager::get(std::string_view deviceID) {
    std::lock_guard l(mut_);
    auto it = held_.find(deviceID);
    if (it == held_.end()) return std::nullopt;
    std::optional<boost::asio::ip::tcp::socket> out(std::move(it->second));
    held_.erase(it);
    return out;
}

size_t TunnelManager::size() const {
    std::lock_guard l(mut_);
    return held_.size();
}

}  // namespace tavro::monitor

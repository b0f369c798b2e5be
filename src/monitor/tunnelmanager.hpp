// The registry of held reverse-HTTP connections: at most one idle connection
// per device ID, put by the hold endpoint and taken by the device dialler.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::monitor {

class TunnelManager {
public:
    // Registers a held connection; an older one held for the same device is
    // closed.
    void put(const std::string& deviceID, boost::asio::ip::tcp::socket conn);
    // Takes the held connection out of the registry.
    std::optional<boost::asio::ip::tcp::socket> get(std::string_view deviceID);
    size_t size() const;

private:
    mutable std::mutex mut_;
    std::map<std::string, boost::asio::ip::tcp::socket, std::less<>> held_;
};

}  // namespace tavro::monitor

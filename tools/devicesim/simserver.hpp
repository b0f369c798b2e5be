// A simulator of many Syncthing devices behind one HTTPS port. Devices are
// told apart by their API key; each answers with its own device ID in
// "X-Syncthing-Id". It serves the REST calls that the monitor makes, holds
// "/rest/events" open like a device, emits FolderSummary and FolderErrors
// events, keeps posted configurations, and can be told to misbehave.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace tavro::devicesim {

struct SimOptions {
    int devices = 1;
    std::string keyPrefix = "simkey-";
    int foldersPerDevice = 2;
    // How long an events request waits for a new event before answering [].
    std::chrono::milliseconds eventTimeout{60000};
    // Period of the event generator (0: no automatic events).
    std::chrono::milliseconds eventInterval{10000};
};

// Behaviour of one device (or of all devices, as defaults).
struct SimBehaviour {
    int latencyMs = 0;
    double failShare = 0;  // share of requests answered 500
    bool wrongID = false;  // answer with another device's ID
    bool silent = false;   // read requests and never answer
};

struct SimDeviceInfo {
    std::string apiKey;
    std::string deviceID;
    std::string name;
};

class SimServer {
public:
    SimServer(boost::asio::io_context& io, SimOptions opts);
    ~SimServer();

    // Starts listening; returns the port (0 picks a free one).
    uint16_t listen(const std::string& address, uint16_t port);
    void stop();

    std::vector<SimDeviceInfo> devices() const;
    // The device ID that API key `key` answers with.
    std::string deviceID(const std::string& key) const;

    // Thread-safe controls.
    void setBehaviour(const std::string& key, SimBehaviour b);
    void setAllBehaviour(SimBehaviour b);
    void emitFolderSummaries(const std::string& key);
    void emitFolderErrors(const std::string& key, const std::string& folder, int count);
    void emitEvent(const std::string& key, const std::string& type, const std::string& dataJSON);
    // The configuration as the device serves it.
    std::string config(const std::string& key) const;
    uint64_t requestsServed() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tavro::devicesim

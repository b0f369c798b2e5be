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
    // Device i answers to the key <keyPrefix><firstIndex + i>, so that
    // several simulator processes can share one fleet.
    int firstIndex = 0;
    std::string keyPrefix = "simkey-";
    int foldersPerDevice = 2;
    // How long an events request waits for a new event before answering [].
    std::chrono::milliseconds eventTimeout{60000};
    // Period of the event generator (0: no automatic events).
    std::chrono::milliseconds eventInterval{10000};
    // False: no session is ever resumed (no tickets, no session cache).
    bool resumption = true;
};

// Behaviour of one device (or of all devices, as defaults).
struct SimBehaviour {
    int latencyMs = 0;
    double failShare = 0;  // share of requests answered 500
    bool wrongID = false;  // answer with another device's ID
    bool silent = false;   // read requests and never answer
    // JSON object answers padded to at least this many bytes with a member
    // "pad" (a device that answers more than it should).
    size_t padTo = 0;
};

struct SimDeviceInfo {
    std::string apiKey;
    std::string deviceID;
    std::string name;
    std::string address;  // its own listening address, or empty
};

// Counters of the simulator as a whole ("GET /sim/stats").
struct SimStats {
    uint64_t requests = 0;        // device REST requests answered
    uint64_t heldEventPolls = 0;  // "/rest/events" requests waiting now
    uint64_t openConnections = 0;
    uint64_t statusPolls = 0;     // GET "/rest/system/config" since the mark
    uint64_t devicesPolled = 0;   // devices with such a GET since the mark
    uint64_t handshakes = 0;      // TLS handshakes completed
    uint64_t resumed = 0;         // of which resumed a session
};

class SimServer {
public:
    SimServer(boost::asio::io_context& io, SimOptions opts);
    ~SimServer();

    // Starts listening; returns the port (0 picks a free one).
    uint16_t listen(const std::string& address, uint16_t port);
    // Gives every device a listener of its own on the same port: device i
    // on the IPv4 address `first` + i/250*256 + i%250 (so 127.64.0.1,
    // 127.64.0.2, ... 127.64.0.250, 127.64.1.1, ...). A client that pools
    // connections per address then treats each device as its own host.
    // Call after listen(); false when an address cannot be bound.
    bool listenPerDevice(uint32_t first, uint16_t port, std::string* err = nullptr);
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
    // The counters; `mark` starts a new period for the "since the mark" ones.
    SimStats stats(bool mark);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tavro::devicesim

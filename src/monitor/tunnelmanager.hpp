// Reverse-HTTP tunnels at the server: the registry of held connections (at
// most one idle connection per device ID, put by the hold route and taken by
// the device dialler) and the hold route itself.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"
#include "net/taken.hpp"

namespace tavro {
class SafeDB;
struct Device;
}

namespace tavro::monitor {

class TunnelManager {
public:
    static constexpr std::size_t kDefaultMaxHeld = 10000;
    explicit TunnelManager(std::size_t maxHeld = kDefaultMaxHeld) : max_(maxHeld) {}

    // Registers a held connection; an older one held for the same device is
    // closed. When `maxHeld` connections of other devices are held already,
    // the connection is closed instead and false comes back.
    bool put(const std::string& deviceID, std::shared_ptr<net::TakenConnection> conn);
    // Takes the held connection out of the registry; null when none is held.
    std::shared_ptr<net::TakenConnection> get(std::string_view deviceID);
    // Whether a hold for the device would be registered now.
    bool admits(std::string_view deviceID) const;
    std::size_t size() const;
    // The devices a connection is held for.
    std::vector<std::string> heldIDs() const;
    // Closes and forgets the connection held for the device; false when
    // none was held.
    bool release(std::string_view deviceID);

private:
    mutable std::mutex mut_;
    std::size_t max_;
    std::map<std::string, std::shared_ptr<net::TakenConnection>, std::less<>> held_;
};

// The answer to a successful hold: a status line and nothing else.
inline constexpr std::string_view kHoldAnswer = "HTTP/1.1 200 OK let's go\r\n\r\n";

struct HoldOptions {
    // Holds without the device's certificate are accepted too (as before the
    // check existed): whoever reaches the API can then take the device's
    // polls, API key included. For agents that cannot present one.
    bool withoutCertificate = false;
};

// Whether the device may have a connection held: it is stored with reverse
// HTTP set and is not waiting for approval.
bool holdable(const Device& d);

// The hold route ("/api/v1/hold"). A tunnel agent asks with "deviceid" (query
// or form body) to have its connection held for that device. The agent must
// prove that it speaks for the device: its TLS client certificate must be
// the device's own (the device ID is the certificate's digest), else the
// answer is 403. The device must be holdable. The connection then leaves the
// HTTP server, gets kHoldAnswer and waits in `tunnels` until the device
// client takes it.
net::Handler reverseHTTPHold(std::shared_ptr<TunnelManager> tunnels, std::shared_ptr<SafeDB> db, HoldOptions opts = {});

}  // namespace tavro::monitor

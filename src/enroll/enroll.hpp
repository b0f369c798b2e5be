// The "enroll" service: an HTTPS listener standing in for a Syncthing global
// discovery server. A device that lists it among its announce servers
// connects with its own certificate as TLS client certificate; the device ID
// comes from that certificate and the address from the connection, and the
// device is created (or its address updated) with default API settings and
// tags. The announcement's body is not read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/service.hpp"
#include "enroll/networks.hpp"
#include "net/http.hpp"
#include "store/db.hpp"

namespace tavro::enroll {

// What a newly enrolled device gets.
struct EnrollDefaults {
    std::string apiKey;
    int64_t apiPort = 8384;
    std::vector<std::string> tags;  // added in this order
};

// Who may enroll, and how. Every enrollee gets the same default API key, so
// whoever can enroll a device of its own gets that key with every poll: the
// policy narrows who can.
struct EnrollPolicy {
    // Announcements from elsewhere are refused (403); empty: from anywhere.
    std::vector<Network> allowFrom;
    // New devices are stored with kPendingApprovalTag: listed, not polled
    // until a user who may edit devices removes the tag.
    bool approval = false;
    // New devices per minute from one address (IPv6: one /64); more are
    // refused with 429 and Retry-After. 0: no bound.
    int newPerMinute = 0;
};

struct EnrollOptions {
    std::string address;  // "host:port" to listen on
    // The server's HTTPS certificate chain and key (PEM).
    std::string certPEM;
    std::string keyPEM;
    EnrollDefaults defaults;
    std::shared_ptr<DB> db;
    EnrollPolicy policy;
};

// The IP of a peer's "ip:port" or "[ip]:port": IPv4 dotted (also when it
// arrived as an IPv4-mapped IPv6 address), IPv6 in its compressed form, no
// brackets; nullopt when there is no usable IP.
std::optional<std::string> remoteIP(std::string_view remoteAddr);

// Handles an announcement, whatever its method and path: 400 "Missing
// certificate" unless the TLS client sent exactly one certificate, 400
// "Missing remote addr" without a peer IP, 403 from outside the allowed
// networks, 429 for a new device past the address's rate; otherwise the
// device is created or moved to the peer's IP (the configured tags are added
// again then) and the answer is 200 with an empty body. Database errors
// other than a failure to mark a new device as waiting are not reported.
net::Handler enrollHandler(std::shared_ptr<DB> db, EnrollDefaults defaults, EnrollPolicy policy = {});

class EnrollService : public Service {
public:
    explicit EnrollService(EnrollOptions opts) : opts_(std::move(opts)) {}
    // Listens and serves until the listener fails; a failure to listen or
    // to accept is logged as "Enrollment server: <error>" and ends Serve.
    boost::asio::awaitable<void> Serve() override;
    // Has no effect: the listener serves until the process ends.
    void Stop() override {}
    std::string String() const override { return "enroll"; }

private:
    EnrollOptions opts_;
};

}  // namespace tavro::enroll

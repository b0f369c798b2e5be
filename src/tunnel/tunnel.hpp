// The tunnel agent's tunnels. A tunnel connects out to the server, asks it to
// hold the connection for one device (a GET of "/api/v1/hold"), waits until
// the server starts talking through it, then connects to the device's REST
// API and copies bytes both ways until either side closes. The bytes are the
// server's TLS session with the device: the agent never looks past the first
// byte.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/format.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace tavro::tunnel {

// What a tunnel tells the agent's main loop.
enum class Report { activated = 0, activeClosed = 1, inactiveClosed = 2 };

// A queue of reports with room for a fixed number; a sender waits while it
// is full. For coroutines on one thread.
class ReportQueue {
public:
    ReportQueue(boost::asio::any_io_executor ex, std::size_t room);
    boost::asio::awaitable<void> send(Report r);
    // The next report, or none after `wait`.
    boost::asio::awaitable<std::optional<Report>> receive(std::chrono::milliseconds wait);

private:
    std::deque<Report> q_;
    std::size_t room_;
    boost::asio::steady_timer received_, sent_;
};

// A byte stream of a tunnel: towards the server or the device.
class Conn {
public:
    virtual ~Conn() = default;
    // Some bytes, or an error; the end of the stream is errEOF.
    virtual boost::asio::awaitable<Result<std::size_t>> read(char* buf, std::size_t n) = 0;
    virtual boost::asio::awaitable<Status> write(std::string_view data) = 0;
    virtual void close() = 0;
};

// "EOF"
extern const Error errEOF;

struct TunnelConfig {
    std::string tavroAddress;  // host:port of the server's API listener
    bool tavroTLS = false;
    bool tavroInsecure = false;  // no verification of the server's certificate
    // The client context towards the server (verifying unless insecure);
    // needed with tavroTLS.
    SSL_CTX* tavroContext = nullptr;
    std::string stDeviceID;
    std::string stAddress;  // host:port of the device's REST API
    bool debug = false;
    bool dump = false;  // hex dumps of all traffic
    ReportQueue* reports = nullptr;
    // Bounds on reaching the server and getting its answer to the hold,
    // and on connecting to the device.
    std::chrono::milliseconds tavroTimeout{std::chrono::seconds(10)};
    std::chrono::milliseconds syncthingTimeout{std::chrono::seconds(3)};
    // While the agent is backing off, the tunnel's connect and disconnect
    // lines towards the server go to the debug log only (until it is used):
    // one line per change of state, not per try.
    bool quiet = false;
};

class Tunnel : public std::enable_shared_from_this<Tunnel> {
public:
    explicit Tunnel(TunnelConfig cfg);
    ~Tunnel();
    const std::string& id() const { return id_; }

    // Registers the hold at the server; on success the tunnel goes on in a
    // coroutine of its own and reports what becomes of it.
    boost::asio::awaitable<Status> start();

    // A log line, prefixed with "Tunnel:<ID> " when debugging.
    template <class... A>
    void log(std::string_view format, const A&... args) const {
        logText(strprintf(format, args...));
    }
    bool debug() const { return cfg_.debug; }

private:
    void logText(std::string text) const;
    // A line about the connection to the server: quiet while backing off.
    template <class... A>
    void chatter(std::string_view format, const A&... args) const {
        if (!cfg_.quiet || cfg_.debug || activated_) logText(strprintf(format, args...));
    }
    boost::asio::awaitable<Status> connectTavro();
    boost::asio::awaitable<Status> connectSyncthing();
    static boost::asio::awaitable<void> run(std::shared_ptr<Tunnel> self);
    boost::asio::awaitable<void> tunnel();
    boost::asio::awaitable<void> copy(bool destST);
    bool connected() const { return stConn_ && tavroConn_; }
    void disconnect();

    std::string id_;
    TunnelConfig cfg_;
    std::shared_ptr<Conn> stConn_;
    std::shared_ptr<Conn> tavroConn_;
    // Bytes that came after the answer to the hold: the start of the tunnel.
    std::string early_;
    bool activated_ = false;
};

// The server's answer to a hold, read from the bytes received so far: its
// status code and the bytes that came after its head (the start of the
// tunnel); none while the head is incomplete. A head past the HTTP reader's
// bound, or one that is no HTTP response, is an error.
struct HoldAnswer {
    int code = 0;
    std::string early;
};
Result<std::optional<HoldAnswer>> readHoldAnswer(std::string_view received);

// A new tunnel ID: 20 characters of base-32 hex (lower case) encoding a
// time stamp, a machine and process identifier and a counter, so that IDs
// are unique across agents and ordered by their time of creation.
std::string newTunnelID();

// The canonical hex dump: per 16 bytes the offset, the bytes in hex in two
// groups of eight and the printable characters between bars.
std::string hexDump(std::string_view data);

// The device's own certificate and key (Syncthing's cert.pem and key.pem),
// presented to the server as TLS client certificate: it proves that the
// agent speaks for the device. Returns the certificate's device ID.
Result<std::string> useDeviceCertificate(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile);

// Syncthing's home directories to look in for cert.pem, in order: $STHOMEDIR,
// the state directory ($XDG_STATE_HOME or ~/.local/state, then
// "syncthing"), the configuration directory ($XDG_CONFIG_HOME or ~/.config,
// then "syncthing").
std::vector<std::string> syncthingHomeCandidates();

// The client context towards the server: verifying the chain against the
// system's certificates, or against those of `caFile` (PEM; a certificate
// of the file is trusted as it is, so it may be the server's own), unless
// `insecure`.
Result<SSL_CTX*> tavroClientContext(const std::string& caFile, bool insecure);

}  // namespace tavro::tunnel

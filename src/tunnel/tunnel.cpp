/*
 * Holds one tunnel from its first connection to its last report. start() connects to the server,
 * sends the hold request and, after a 200 answer, leaves the rest to a detached coroutine that
 * owns the Tunnel. That coroutine waits for the first bytes, checks that they look like TLS,
 * connects to the device and copies both ways until one side ends. It reports either
 * inactiveClosed alone, or activated and then activeClosed, through the shared ReportQueue.
 * Connections sit behind Conn, so a hex dumping wrapper can go around the real one. The remaining
 * functions make tunnel IDs, dumps and the TLS client context with its certificates.
 */
#include "tunnel/tunnel.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "common/deviceid.hpp"
#include "common/log.hpp"
#include "keys/pem.hpp"
#include "net/httpwire.hpp"
#include "net/tlsconn.hpp"

namespace tavro::tunnel {

namespace asio = boost::asio;
using asio::ip::tcp;

// A Conn returns this value when the stream ends, and callers recognise it with is(), which lets
// them tell a normal end from a failure.
const Error errEOF = Error::sentinel("EOF");

// ---- the report queue ----

ReportQueue::ReportQueue(asio::any_io_executor ex, std::size_t room) : room_(room), received_(ex), sent_(ex) {}

asio::awaitable<void> ReportQueue::send(Report r) {
    // Waking up does not reserve a place: another sender may have filled it by then, so the size
    // is checked again after every wait.
    while (q_.size() >= room_) {
        boost::system::error_code ec;
        // The timer serves as a signal, not a clock. It is set never to run out, and receive()
        // ends the wait by cancelling it.
        sent_.expires_at(asio::steady_timer::time_point::max());
        co_await sent_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    q_.push_back(r);
    // With no receiver waiting this does nothing, and nothing is lost: receive() looks at the
    // queue before it waits.
    received_.cancel();  // wakes a waiting receiver
}

asio::awaitable<std::optional<Report>> ReportQueue::receive(std::chrono::milliseconds wait) {
    if (q_.empty()) {
        boost::system::error_code ec;
        received_.expires_after(wait);
        // The wait ends either by timeout or by a cancel from send(). The error code is ignored
        // because the queue itself shows which it was.
        co_await received_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (q_.empty()) co_return std::nullopt;
    Report r = q_.front();
    q_.pop_front();
    sent_.cancel();  // room for a waiting sender
    co_return r;
}

namespace {

std::string lowerFirst(std::string s) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char can
    // hold.
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

// A TCP or TLS connection. Closing it ends a read or write waiting on it
// with "use of closed network connection".
class NetConn final : public Conn {
public:
    explicit NetConn(std::unique_ptr<net::TlsConn> c) : c_(std::move(c)) {}
    // Closing again after an explicit close() does no harm, because closed_ makes the second call
    // return at once.
    ~NetConn() override { close(); }

    asio::awaitable<Result<std::size_t>> read(char* buf, std::size_t n) override {
        if (closed_) co_return fail(closedError("read"));
        auto r = co_await c_->readSome(buf, n);
        // close() may have run while the read was suspended. Checking the flag first gives the
        // caller the closed error instead of whatever the interrupted read returned.
        if (closed_) co_return fail(closedError("read"));
        if (!r) co_return fail(r.error());
        // A read of 0 bytes means the peer has finished. Turning it into errEOF means that a
        // successful read here holds at least one byte.
        if (*r == 0) co_return fail(errEOF);
        co_return *r;
    }
    asio::awaitable<Status> write(std::string_view data) override {
        if (closed_) co_return fail(closedError("write"));
        auto st = co_await c_->writeAll(data);
        // Unlike read(), a write that succeeded is still reported as a success even if the
        // connection was closed meanwhile.
        if (!st && closed_) co_return fail(closedError("write"));
        co_return st;
    }
    void close() override {
        if (closed_) return;
        closed_ = true;
        c_->close();
    }
    net::TlsConn& conn() { return *c_; }

private:
    static Error closedError(const char* op) { return Error(strprintf("%s: use of closed network connection", op)); }
    std::unique_ptr<net::TlsConn> c_;
    bool closed_ = false;
};

// With --dump: every byte read or written goes to the log as a hex dump.
class HexConn final : public Conn {
public:
    HexConn(const Tunnel& t, std::string name, std::shared_ptr<Conn> inner)
        : tunnel_(t), name_(std::move(name)), inner_(std::move(inner)) {}

    asio::awaitable<Result<std::size_t>> read(char* buf, std::size_t n) override {
        auto r = co_await inner_->read(buf, n);
        // Logged after the inner read, since buf holds valid data only up to the returned count.
        if (r && *r > 0) tunnel_.log("Read from %s:\n%s\n", name_, hexDump(std::string_view(buf, *r)));
        if (!r) tunnel_.log("Error from %s (read): %v\n", name_, r.error());
        co_return r;
    }
    asio::awaitable<Status> write(std::string_view data) override {
        auto st = co_await inner_->write(data);
        if (st && !data.empty()) tunnel_.log("Write to %s:\n%s\n", name_, hexDump(data));
        if (!st) tunnel_.log("Error from %s (write): %v\n", name_, st.error());
        co_return st;
    }
    void close() override { inner_->close(); }

private:
    // A plain reference, so the Tunnel must outlive any use of this wrapper. run() holds the
    // Tunnel while its coroutines read and write.
    const Tunnel& tunnel_;
    std::string name_;
    std::shared_ptr<Conn> inner_;
};

// A time limit on connecting and on the first exchange: when it passes, the
// wait in progress is cancelled.
struct Deadline {
    // Shared between the Deadline and its timer handler, as the handler can still be called after
    // the Deadline is gone. The raw pointers name what to interrupt at the moment; whoever sets
    // one must clear it before that object is moved or destroyed, or leave it to the destructor.
    struct State {
        bool expired = false;
        tcp::socket* sock = nullptr;
        net::TlsConn* conn = nullptr;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    asio::steady_timer timer;

    Deadline(asio::any_io_executor ex, std::chrono::milliseconds limit) : timer(ex, limit) {
        timer.async_wait([s = state](const boost::system::error_code& ec) {
            // An error here means the timer was cancelled, so the limit was not reached.
            if (ec) return;
            s->expired = true;
            boost::system::error_code ignore;
            if (s->sock) s->sock->cancel(ignore);
            if (s->conn) s->conn->abort("i/o timeout");
        });
    }
    ~Deadline() {
        // Cancelling cannot recall a handler that is already queued as expired. With the pointers
        // cleared, such a handler only sets the flag and touches no connection.
        state->sock = nullptr;
        state->conn = nullptr;
        timer.cancel();
    }
    bool expired() const { return state->expired; }
};

// "host:port" with an optional "[v6]" host.
Result<std::pair<std::string, std::string>> splitHostPort(const std::string& address) {
    // The last colon separates the port, so "[::1]:8443" gives host "::1" and port "8443". A bare
    // "::1" would leave the host ":", which still contains a colon and is refused below. An empty
    // host, as in ":80", is accepted.
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return fail(strprintf("address %s: missing port in address", address));
    std::string host = address.substr(0, colon), port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos) return fail(strprintf("address %s: too many colons in address", address));
    return std::make_pair(host, port);
}

// A TCP connection to `address` within the deadline.
asio::awaitable<Result<tcp::socket>> dialTCP(const std::string& address, Deadline& d) {
    auto ex = co_await asio::this_coro::executor;
    auto hp = splitHostPort(address);
    if (!hp) co_return fail(strprintf("dial tcp %s: %s", address, hp.error().message()));
    auto [host, port] = *hp;
    boost::system::error_code ec;
    tcp::resolver resolver(ex);
    auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    // No socket is registered during the lookup, so an expiry in that time is noticed here, when
    // the lookup returns. It is tested before ec so that the timeout is what gets reported.
    if (d.expired()) co_return fail(strprintf("dial tcp %s: i/o timeout", address));
    if (ec) co_return fail(strprintf("dial tcp: lookup %s: %s", host, lowerFirst(ec.message())));
    tcp::socket sock(ex);
    // Registered only for the connect, so that the timer can cancel it. The pointer must be
    // cleared before sock is moved out below.
    d.state->sock = &sock;
    co_await asio::async_connect(sock, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    d.state->sock = nullptr;
    if (d.expired()) co_return fail(strprintf("dial tcp %s: i/o timeout", address));
    if (ec) co_return fail(strprintf("dial tcp %s: connect: %s", address, lowerFirst(ec.message())));
    co_return std::move(sock);
}

bool isIPAddress(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

// ---- the tunnel ----

Tunnel::Tunnel(TunnelConfig cfg) : id_(newTunnelID()), cfg_(std::move(cfg)) {}

Tunnel::~Tunnel() {
    if (stConn_) stConn_->close();
    if (tavroConn_) tavroConn_->close();
}

// The ID goes in front only when debugging; otherwise the text is logged as it came.
void Tunnel::logText(std::string text) const {
    if (cfg_.debug) text = strprintf("Tunnel:%s ", id_) + text;
    logLine(text);
}

// Returns once the server has accepted the hold, not when the tunnel ends. A failure up to then is
// told by the status alone, without a report in the queue. The Tunnel must be owned by a
// shared_ptr, or shared_from_this() throws.
asio::awaitable<Status> Tunnel::start() {
    auto st = co_await connectTavro();
    if (!st) {
        disconnect();
        co_return st;
    }
    // The tunnel lives as long as its coroutine (the executor is awaited on
    // its own: a lambda inside a co_await expression is destroyed twice by g++ 12).
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, run(shared_from_this()), asio::detached);
    co_return Status{};
}

asio::awaitable<Status> Tunnel::connectTavro() {
    if (tavroConn_) co_return fail("already connected");
    auto ex = co_await asio::this_coro::executor;
    // One limit for everything in this method: lookup, connect, TLS handshake, request and answer
    // share tavroTimeout instead of getting it anew for each step.
    Deadline deadline(ex, cfg_.tavroTimeout);

    auto sock = co_await dialTCP(cfg_.tavroAddress, deadline);
    if (!sock) co_return fail(errorf("tavro: %w", sock.error()));
    std::unique_ptr<net::TlsConn> raw;
    if (cfg_.tavroTLS) {
        raw = std::make_unique<net::TlsConn>(std::move(*sock), cfg_.tavroContext, true);
        // Can be dereferenced unchecked: dialTCP() has already split the same address
        // successfully.
        std::string host = splitHostPort(cfg_.tavroAddress)->first;
        SSL* ssl = raw->ssl();
        if (!ssl) co_return fail(errorf("tavro: %w", Error("tls: " + net::sslErrorText("cannot create connection"))));
        if (!cfg_.tavroInsecure) {
            // The certificate must be for the host name (or IP address) dialled.
            if (isIPAddress(host)) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
            else SSL_set1_host(ssl, host.c_str());
        }
        deadline.state->conn = raw.get();
        auto hs = co_await raw->handshake(host);
        deadline.state->conn = nullptr;
        if (!hs) {
            // A rejected certificate gets its own reason in the message. After a timeout the
            // verify result is not the cause, so the handshake's error is passed on instead.
            long v = SSL_get_verify_result(ssl);
            if (v != X509_V_OK && !deadline.expired())
                co_return fail(errorf("tavro: %w", Error(strprintf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(v)))));
            co_return fail(errorf("tavro: %w", hs.error()));
        }
    } else {
        raw = std::make_unique<net::TlsConn>(std::move(*sock), nullptr, true);
    }
    // The deadline needs the TlsConn itself for its abort, while ownership moves into the NetConn.
    // The pointer stays valid as long as conn does.
    net::TlsConn* rawPtr = raw.get();
    std::shared_ptr<Conn> conn = std::make_shared<NetConn>(std::move(raw));
    if (cfg_.dump) conn = std::make_shared<HexConn>(*this, "tavro", conn);
    // Stored before the hold is answered, so a failure from here on leaves an open connection
    // behind, which start() closes through disconnect().
    tavroConn_ = conn;
    chatter("Connected to Tavro");

    // The URL is built only to be taken apart into target and Host header. Its scheme is never
    // sent, so "http" serves for TLS connections too.
    std::string url = strprintf("http://%s/api/v1/hold?deviceid=%s", cfg_.tavroAddress, cfg_.stDeviceID);
    auto u = net::parseURL(url);
    if (!u) co_return fail(errorf("newrequest: %w", u.error()));
    // A host containing colons is an IPv6 address and needs brackets in the header: "::1" with
    // port 8080 becomes "[::1]:8080".
    std::string hostHeader = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
    if (!u->port.empty()) hostHeader += ":" + u->port;
    std::string request = net::writeRequest("GET", u->target, hostHeader, {}, nullptr);

    deadline.state->conn = rawPtr;
    auto written = co_await conn->write(request);
    if (!written) co_return fail(errorf("write: %w", deadline.expired() ? Error("i/o timeout") : written.error()));

    // The answer's head; what follows it belongs to the tunnel.
    std::string buf;
    std::vector<char> chunk(4096);
    std::optional<HoldAnswer> answer;
    // The first round finds buf empty and goes on to read. Each later round parses everything
    // received so far, so the head may arrive in pieces of any size.
    for (;;) {
        auto a = readHoldAnswer(buf);
        if (!a) co_return fail(errorf("readresponse: %w", a.error()));
        if (*a) {
            answer = std::move(**a);
            break;
        }
        auto n = co_await conn->read(chunk.data(), chunk.size());
        if (!n) {
            Error e = deadline.expired() ? Error("i/o timeout") : n.error();
            // An end of stream in the middle of the head is told apart from a server that closed
            // without answering, which stays "EOF".
            if (n.error().is(errEOF) && !buf.empty()) e = Error("unexpected EOF");
            co_return fail(errorf("readresponse: %w", e));
        }
        buf.append(chunk.data(), *n);
    }
    // From here the connection may stay idle for any length of time, so the deadline must no
    // longer be able to abort it.
    deadline.state->conn = nullptr;
    // On a 200 these bytes already belong to the tunnel and tunnel() forwards them; otherwise they
    // are the start of the error text used below.
    early_ = std::move(answer->early);
    if (answer->code != 200) {
        // The server's reason, when its plain-text answer came along.
        std::string why = early_.substr(0, std::min(early_.find('\n'), size_t(200)));
        // Keeps printable ASCII only, so a trailing carriage return disappears and the server
        // cannot put control characters into the log.
        std::erase_if(why, [](char c) { return static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126; });
        if (why.empty()) co_return fail(errorf("tavro response code: %d", answer->code));
        co_return fail(errorf("tavro response code: %d: %s", answer->code, why));
    }
    if (cfg_.debug) log("Registered Syncthing %s with Tavro", cfg_.stDeviceID);
    co_return Status{};
}

asio::awaitable<Status> Tunnel::connectSyncthing() {
    if (stConn_) co_return fail("already connected");
    Deadline deadline(co_await asio::this_coro::executor, cfg_.syncthingTimeout);
    auto sock = co_await dialTCP(cfg_.stAddress, deadline);
    if (!sock) co_return fail(errorf("syncthing: %w", sock.error()));
    // No TLS context, as for a plain connection to the server: the bytes passed on are already a
    // TLS session, and the device ends it itself.
    std::shared_ptr<Conn> conn = std::make_shared<NetConn>(std::make_unique<net::TlsConn>(std::move(*sock), nullptr, true));
    if (cfg_.dump) conn = std::make_shared<HexConn>(*this, "syncthing", conn);
    stConn_ = conn;
    log("Connected to Syncthing");
    co_return Status{};
}

// The shared_ptr is taken by value and so lives in the coroutine frame, which keeps the Tunnel
// alive until tunnel() has finished.
asio::awaitable<void> Tunnel::run(std::shared_ptr<Tunnel> self) { co_await self->tunnel(); }

// Each way out closes the connections before it sends the final report, so whoever receives that
// report finds the tunnel already closed.
asio::awaitable<void> Tunnel::tunnel() {
    if (cfg_.debug) log("Waiting for Tavro to talk");
    std::string first = std::move(early_);
    // A moved-from string has no specified content; clearing it makes it surely empty.
    early_.clear();
    if (first.empty()) {
        // Waits as long as the server leaves the connection idle.
        std::vector<char> buf(4096);
        // The local copy keeps the connection object alive while the read is suspended, whatever
        // happens to the member.
        auto conn = tavroConn_;
        auto n = co_await conn->read(buf.data(), buf.size());
        if (!n) {
            if (cfg_.debug) log("Read from Tavro: %v", n.error());
            disconnect();
            co_await cfg_.reports->send(Report::inactiveClosed);
            co_return;
        }
        // At least one byte was read, since NetConn turns a read of 0 bytes into errEOF. The look
        // at first[0] below relies on this.
        first.assign(buf.data(), *n);
    }
    // Everything from here is the server's TLS session with the device.
    if (static_cast<unsigned char>(first[0]) != 0x16) {
        // A TLS session opens with a handshake record, whose type byte is 0x16. On anything else
        // the device is not even contacted.
        if (cfg_.debug) log("First byte from Tavro indicates non-TLS (0x%x)", int(static_cast<unsigned char>(first[0])));
        disconnect();
        co_await cfg_.reports->send(Report::inactiveClosed);
        co_return;
    }
    auto st = co_await connectSyncthing();
    if (!st) {
        if (cfg_.debug) log("Connect to Syncthing: %v", st.error());
        disconnect();
        co_await cfg_.reports->send(Report::inactiveClosed);
        co_return;
    }
    auto conn = stConn_;
    // The bytes used for the check are already taken off the server's stream, so they must reach
    // the device before copying starts or its handshake would lack its beginning.
    auto written = co_await conn->write(first);
    if (!written) {
        if (cfg_.debug) log("Write to Syncthing: %v", written.error());
        disconnect();
        co_await cfg_.reports->send(Report::inactiveClosed);
        co_return;
    }
    // Also ends the quiet mode: chatter() logs the later disconnect of a tunnel that was used.
    activated_ = true;
    // If the queue is full this waits, and copying does not begin until the report has found room.
    co_await cfg_.reports->send(Report::activated);
    using namespace asio::experimental::awaitable_operators;
    // Goes on only when both copies have returned. The one that ends first disconnects both sides,
    // which makes the other's pending read or write fail, so activeClosed comes after all traffic
    // has stopped.
    co_await (copy(true) && copy(false));
    co_await cfg_.reports->send(Report::activeClosed);
}

asio::awaitable<void> Tunnel::copy(bool destST) {
    // disconnect() resets both pointers, so a copy that starts after the other direction has
    // already ended would have nothing to work on.
    if (!connected()) {
        log("Not connected");
        co_return;
    }
    // Own references, because the other direction may call disconnect() and reset the members
    // while this one is suspended.
    std::shared_ptr<Conn> src = destST ? tavroConn_ : stConn_;
    std::shared_ptr<Conn> dst = destST ? stConn_ : tavroConn_;
    std::vector<char> buf(32 * 1024);
    for (;;) {
        auto n = co_await src->read(buf.data(), buf.size());
        if (!n) {
            if (!n.error().is(errEOF)) log("Copy (destST: %v): %s", destST, n.error());
            break;
        }
        // The next read waits until this write is done, so a slow receiver holds back the sender,
        // and each direction buffers at most 32 KiB.
        auto st = co_await dst->write(std::string_view(buf.data(), *n));
        if (!st) {
            log("Copy (destST: %v): %s", destST, st.error());
            break;
        }
    }
    disconnect();
}

// Can be called by both copies: the second call finds the pointers null and neither closes nor
// logs again.
void Tunnel::disconnect() {
    if (stConn_) {
        stConn_->close();
        stConn_.reset();
        log("Disconnected from Syncthing");
    }
    if (tavroConn_) {
        tavroConn_->close();
        tavroConn_.reset();
        chatter("Disconnected from Tavro");
    }
}

// ---- helpers ----

Result<std::optional<HoldAnswer>> readHoldAnswer(std::string_view received) {
    size_t end = received.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // The bound applies while the blank line is still missing, which stops a peer that never
        // ends its head from growing the buffer forever.
        if (received.size() > net::HttpReader::kMaxHead) return fail(Error("header too large"));
        return std::optional<HoldAnswer>();
    }
    // Only the head, with its blank line, goes to the HTTP reader, so tunnel bytes are not taken
    // for a body. For "HTTP/1.1 200 OK" followed by the blank line, end is 15, the head is 19
    // bytes and everything from offset 19 on becomes early.
    std::string head(received.substr(0, end + 4));
    net::HttpReader reader(true);
    if (auto st = reader.feed(head); !st) return fail(st.error());
    if (!reader.headDone()) return fail(Error("malformed HTTP response"));
    return std::optional<HoldAnswer>(HoldAnswer{reader.head().code, std::string(received.substr(end + 4))});
}

namespace {

// Three bytes that tell this machine from others.
std::array<unsigned char, 3> machineBytes() {
    std::string seed;
    // An unreadable file or an empty first line leads to the next source: the second path, then
    // the host name, then a random number. Only the last makes the bytes differ from one process
    // to the next.
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream f(path);
        if (f && std::getline(f, seed) && !seed.empty()) break;
    }
    if (seed.empty()) {
        // Zero-filled, and gethostname() is given one byte less than the size, so the name is
        // terminated even if it was cut short.
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        seed = host;
    }
    if (seed.empty()) seed = std::to_string(std::random_device{}());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(seed.data(), seed.size(), digest, &len, EVP_sha256(), nullptr);
    return {digest[0], digest[1], digest[2]};
}

}  // namespace

// Packs 12 bytes: four of time, three of machine, two of process ID and three of counter. Time
// comes first with its high byte leading, and the digits ascend in ASCII, so comparing IDs as text
// orders them by the second of creation.
std::string newTunnelID() {
    static const std::array<unsigned char, 3> machine = machineBytes();
    // Starts at a random value once per process and is atomic, so concurrent calls get different
    // numbers. Only its low 24 bits go into the ID, which repeat after 16777216 calls.
    static std::atomic<uint32_t> counter{std::random_device{}()};
    uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    uint32_t pid = static_cast<uint32_t>(::getpid());
    uint32_t n = counter.fetch_add(1);
    unsigned char b[12] = {static_cast<unsigned char>(now >> 24), static_cast<unsigned char>(now >> 16),
                           static_cast<unsigned char>(now >> 8),  static_cast<unsigned char>(now),
                           machine[0], machine[1], machine[2],
                           static_cast<unsigned char>(pid >> 8), static_cast<unsigned char>(pid),
                           static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 8),
                           static_cast<unsigned char>(n)};
    // 96 bits in 5-bit groups, most significant first: 20 characters, the
    // last holding the final bit and four zero bits.
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuv";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : b) {
        acc = (acc << 8) | c;
        bits += 8;
        // A first byte of 0x66 (01100110) gives 01100, which is 12 or "c", and leaves 110 for the
        // next round. At most 4 + 8 = 12 bits are pending; older ones stay in acc, but the mask
        // with 31 hides them.
        while (bits >= 5) {
            out.push_back(digits[(acc >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    // 19 digits use 95 of the 96 bits. The one left is shifted up by four, so the last character
    // is either "0" or "g".
    if (bits > 0) out.push_back(digits[(acc << (5 - bits)) & 31]);
    return out;
}

// Empty data gives an empty string. 17 bytes give two lines, the second with offset 00000010, one
// byte and 15 blank places.
std::string hexDump(std::string_view data) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t line = 0; line < data.size(); line += 16) {
        std::string_view part = data.substr(line, 16);
        char offset[24];
        std::snprintf(offset, sizeof offset, "%08zx", line);
        out += offset;
        out += "  ";
        for (size_t i = 0; i < 16; ++i) {
            if (i < part.size()) {
                unsigned char c = static_cast<unsigned char>(part[i]);
                out += hex[c >> 4];
                out += hex[c & 15];
                out += ' ';
            } else {
                // Three blanks stand for a missing byte, which keeps the text column of a short
                // last line in place.
                out += "   ";
            }
            if (i == 7) out += ' ';
        }
        out += " |";
        for (char ch : part) {
            unsigned char c = static_cast<unsigned char>(ch);
            out += c < 32 || c > 126 ? '.' : ch;
        }
        out += "|\n";
    }
    return out;
}

namespace {

Result<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(strprintf("open %s: %s", path, lowerFirst(std::strerror(errno))));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// Takes the first certificate and the first private key found, and changes ctx only after both
// have been decoded. The returned ID is computed from the certificate's DER bytes.
Result<std::string> useDeviceCertificate(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile) {
    auto certText = readFile(certFile);
    if (!certText) return fail(certText.error());
    auto keyText = readFile(keyFile);
    if (!keyText) return fail(keyText.error());
    // Syncthing's files hold one block each; blocks with headers are fine.
    std::optional<pem::Block> certBlock;
    std::string_view rest = *certText;
    while (auto b = pem::decode(rest, &rest)) {
        if (b->type == "CERTIFICATE") {
            certBlock = std::move(b);
            break;
        }
    }
    if (!certBlock) return fail(strprintf("%s: no PEM certificate found", certFile));
    const auto* p = reinterpret_cast<const unsigned char*>(certBlock->bytes.data());
    // d2i_X509() moves the pointer it is given past what it has read, hence the separate p.
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(certBlock->bytes.size()));
    if (!x) return fail(strprintf("%s: %s", certFile, net::sslErrorText("not a certificate")));
    std::optional<pem::Block> keyBlock;
    rest = *keyText;
    while (auto b = pem::decode(rest, &rest)) {
        // The ending covers plain "PRIVATE KEY" as well as forms that name the algorithm, such as
        // "EC PRIVATE KEY"; the decoder below works out the key type.
        if (b->type.ends_with("PRIVATE KEY")) {
            keyBlock = std::move(b);
            break;
        }
    }
    if (!keyBlock) {
        X509_free(x);
        return fail(strprintf("%s: no PEM private key found", keyFile));
    }
    p = reinterpret_cast<const unsigned char*>(keyBlock->bytes.data());
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyBlock->bytes.size()));
    if (!key) {
        X509_free(x);
        return fail(strprintf("%s: %s", keyFile, net::sslErrorText("not a private key")));
    }
    bool ok = SSL_CTX_use_certificate(ctx, x) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    // The context holds its own references to what it accepted, so these are released on success
    // and failure alike.
    EVP_PKEY_free(key);
    X509_free(x);
    if (!ok) return fail(strprintf("%s and %s: %s", certFile, keyFile, net::sslErrorText("the key does not match the certificate")));
    return deviceIDFromCertificate(certBlock->bytes);
}

// Lists places without checking that they exist. With only HOME set to /home/u the result is
// /home/u/.local/state/syncthing and /home/u/.config/syncthing; with none of the variables set it
// is empty.
std::vector<std::string> syncthingHomeCandidates() {
    auto env = [](const char* name) -> std::string {
        const char* v = std::getenv(name);
        // An unset variable counts as an empty one; a std::string must not be built from a null
        // pointer.
        return v ? v : "";
    };
    std::vector<std::string> out;
    if (auto h = env("STHOMEDIR"); !h.empty()) out.push_back(h);
    std::string home = env("HOME");
    std::string state = env("XDG_STATE_HOME"), config = env("XDG_CONFIG_HOME");
    if (state.empty() && !home.empty()) state = home + "/.local/state";
    if (config.empty() && !home.empty()) config = home + "/.config";
    if (!state.empty()) out.push_back(state + "/syncthing");
    if (!config.empty()) out.push_back(config + "/syncthing");
    return out;
}

// On success the context passes to the caller, who must keep it alive while tunnels use it. The
// failures after its creation free it here.
Result<SSL_CTX*> tavroClientContext(const std::string& caFile, bool insecure) {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c) return fail("tls: " + net::sslErrorText("cannot create context"));
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    // Lets OpenSSL give up a connection's buffers while it is idle, which suits holds that may
    // wait a long time.
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
    if (insecure) {
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        return c;
    }
    // This makes OpenSSL check the chain only. The host name is set for each connection in
    // connectTavro().
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    if (caFile.empty()) {
        if (SSL_CTX_set_default_verify_paths(c) != 1) {
            SSL_CTX_free(c);
            return fail("tls: system certificates: " + net::sslErrorText("cannot load"));
        }
        return c;
    }
    std::ifstream in(caFile, std::ios::binary);
    if (!in) {
        SSL_CTX_free(c);
        return fail(strprintf("open %s: %s", caFile, lowerFirst(std::strerror(errno))));
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    // A fresh store, so with a caFile the system's certificates no longer count.
    X509_STORE* store = X509_STORE_new();
    int count = 0;
    std::string_view rest = data;
    // PEM blocks with headers (as the server writes its own certificate) are fine.
    while (auto block = pem::decode(rest, &rest)) {
        if (block->type != "CERTIFICATE" && block->type != "TRUSTED CERTIFICATE") continue;
        const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size()));
        // A block that cannot be decoded is passed over; the file fails only if no certificate at
        // all was read.
        if (!x) continue;
        X509_STORE_add_cert(store, x);
        // The store keeps a reference of its own, so this one has to be dropped.
        X509_free(x);
        ++count;
    }
    if (count == 0) {
        X509_STORE_free(store);
        SSL_CTX_free(c);
        return fail(strprintf("%s: no PEM certificate found", caFile));
    }
    // A certificate of the file is trusted as it is, without a chain up to
    // a self-signed authority.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    // The context takes over the store and frees it later, so it must not be freed here.
    SSL_CTX_set_cert_store(c, store);
    return c;
}

}  // namespace tavro::tunnel

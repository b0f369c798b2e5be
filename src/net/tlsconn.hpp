// TLS directly on a non-blocking socket: OpenSSL reads and writes the file
// descriptor itself and Asio only reports readiness. With released buffers an
// idle connection costs a few kilobytes instead of two record buffers and a
// BIO pair, and a large write goes out record after record without a round
// trip through the executor for each. Used for every device connection, by
// the HTTP server and by the device simulator. Without a TLS context the same
// calls carry plain TCP. A TLS connection can also run through another
// connection instead of a socket of its own (a reverse-HTTP tunnel: the
// server's TLS session with a device inside the agent's connection).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tavro::net {

// Byte counts of one connection, fed from the socket BIO (TLS records
// including their overhead).
struct ConnCounters {
    virtual ~ConnCounters() = default;
    virtual void read(uint64_t n) = 0;
    virtual void written(uint64_t n) = 0;
};

class TlsConn {
public:
    // Takes the socket; the context stays owned by the caller and must
    // outlive the connection. A null context gives a plain connection.
    // `counters` may be null.
    TlsConn(boost::asio::ip::tcp::socket sock, SSL_CTX* ctx, bool client, ConnCounters* counters = nullptr);
    // TLS whose records travel through `carrier` (plain or TLS itself),
    // `pending` being bytes already read from it. Readiness comes from the
    // carrier's socket; closing closes the carrier too.
    TlsConn(std::unique_ptr<TlsConn> carrier, std::string pending, SSL_CTX* ctx, bool client);
    ~TlsConn();
    TlsConn(const TlsConn&) = delete;
    TlsConn& operator=(const TlsConn&) = delete;

    // Client: `serverName` goes into SNI when it is a host name. A session
    // to resume may be passed.
    boost::asio::awaitable<Status> handshake(std::string_view serverName = {}, SSL_SESSION* resume = nullptr);
    // Up to n bytes; 0 means the peer closed the stream.
    boost::asio::awaitable<Result<size_t>> readSome(char* buf, size_t n);
    boost::asio::awaitable<Status> writeAll(std::string_view data);
    // Reads what has arrived without waiting: the byte count (0 when the
    // peer closed the stream), or nothing when a wait is needed first.
    Result<std::optional<size_t>> tryRead(char* buf, size_t n);
    // Writes what can go without waiting: the byte count, or nothing when
    // a wait is needed first (a TLS write must then be retried with the
    // same bytes).
    Result<std::optional<size_t>> tryWrite(std::string_view data);
    // After tryRead or tryWrite gave nothing: SSL_ERROR_WANT_READ or
    // SSL_ERROR_WANT_WRITE.
    int lastWant() const { return lastWant_; }
    // Bytes that a read returns without waiting for the socket.
    bool hasBuffered();
    // Waits until a read can make progress (so that a caller holding a long
    // poll open needs no read buffer meanwhile). The connection's own TLS
    // record buffers are released before the wait.
    boost::asio::awaitable<Status> waitReadable();

    // Cancels pending waits: they fail with the given message.
    void abort(std::string message);
    bool aborted() const { return !abortMessage_.empty(); }
    // True when the idle connection has been closed by the peer or has
    // unexpected data waiting (so it must not be reused).
    bool idleBroken();
    void close();
    // Ends the sending side: a TLS close_notify (without waiting for the
    // peer's), then a TCP half-close. Reading stays possible.
    void shutdownSend();

    // DER of the certificates the peer sent, leaf first (empty without TLS
    // or when it sent none).
    std::vector<std::string> peerCertificates() const;

    // The socket underneath (the carrier's for a connection through one).
    boost::asio::ip::tcp::socket& socket() { return carrier_ ? carrier_->conn->socket() : sock_; }
    SSL* ssl() { return ssl_; }
    bool tls() const { return !plain_; }

private:
    boost::asio::awaitable<Status> waitFor(int sslErr, const char* what);
    // One SSL_read_ex: bytes, 0 at the end of the stream, or the SSL error
    // code to wait on (WANT_READ / WANT_WRITE) in `want`.
    Result<size_t> readOnce(char* buf, size_t n, int& want);
    // The text of a failed OpenSSL call (the carrier's error when it failed).
    std::string errorText(int r, int err, const char* what);
    int lastWant_ = SSL_ERROR_WANT_READ;
    boost::asio::ip::tcp::socket sock_;
    // The connection this one runs through, and bytes read from it ahead.
    struct Carrier {
        std::unique_ptr<TlsConn> conn;
        std::string pending;
        std::string error;  // why the carrier failed
    };
    friend struct CarrierBIO;
    std::unique_ptr<Carrier> carrier_;
    SSL* ssl_ = nullptr;
    bool plain_ = false;
    std::string abortMessage_;
    bool closed_ = false;
};

// The client context for devices: no verification, library defaults
// otherwise, buffers released when idle, no internal session cache (a
// session to resume is passed to handshake()).
SSL_CTX* deviceClientContext();
// A server context with a freshly generated self-signed ECDSA P-256
// certificate (for simulators and tests).
SSL_CTX* newSelfSignedServerContext(std::string* certDER = nullptr);

// A copy of a client session without the server's certificate, for
// resuming it: a resumed handshake does not use the certificate, and a
// decoded one (with its key) is some kilobytes a session. Null when the
// session cannot be copied.
SSL_SESSION* sessionWithoutPeer(SSL_SESSION* s);

// The text of OpenSSL's most recent error (and clears the queue).
std::string sslErrorText(std::string_view fallback);

}  // namespace tavro::net

/*
 * Moves a byte stream over a non-blocking socket, as plain TCP, as TLS on the socket itself, or as
 * TLS whose records pass through another connection. Reads, writes and the handshake are tried
 * first; when the kernel or OpenSSL reports that it would block, the coroutine suspends in waitFor
 * and then tries again. The constructors choose the mode through plain_, ssl_ and carrier_, and a
 * connection with neither plain_ nor ssl_ set is refused like a closed one. Carried connections
 * share the lowest socket for readiness and cancellation. The remaining functions build the client
 * and server contexts and shrink sessions kept for resuming.
 */
#include "net/tlsconn.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "common/format.hpp"

namespace tavro::net {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string sslErrorText(std::string_view fallback) {
    // Takes the oldest queued error and drops the rest: SSL_get_error looks at this per-thread
    // queue, so leftovers could be blamed on the next operation.
    unsigned long e = ERR_get_error();
    if (e == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

namespace {

// An awaitable that gives `st` at once.
asio::awaitable<Status> readyStatus(Status st) { co_return st; }

// OpenSSL runs this before and after each BIO operation, and only the calls marked BIO_CB_RETURN
// carry a finished byte count. The result must be `ret` unchanged, because OpenSSL uses it in
// place of the operation's own result.
long bioCallback(BIO* b, int oper, const char*, size_t, int, long, int ret, size_t* processed) {
    auto* c = reinterpret_cast<ConnCounters*>(BIO_get_callback_arg(b));
    if (!c || !processed) return ret;
    if (oper == (BIO_CB_READ | BIO_CB_RETURN) && ret > 0) c->read(*processed);
    if (oper == (BIO_CB_WRITE | BIO_CB_RETURN) && ret > 0) c->written(*processed);
    return ret;
}

// OpenSSL writes to the socket with plain send(): a peer that has gone away
// would raise SIGPIPE and end the whole process. The write fails with EPIPE
// instead once the signal is ignored (unless the program set a handler).
void ignoreSigpipeOnce() {
    static const bool done = [] {
        struct sigaction old {};
        // The setting holds for the whole process, so only the default action is replaced. Plain
        // sends pass MSG_NOSIGNAL and do not depend on it.
        if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
            struct sigaction ign {};
            ign.sa_handler = SIG_IGN;
            sigemptyset(&ign.sa_mask);
            sigaction(SIGPIPE, &ign, nullptr);
        }
        return true;
    }();
    (void)done;
}

}  // namespace

// A constructor cannot return a Status: if SSL_new fails, ssl_ stays null while plain_ is false,
// and handshake() reports that state as an error.
TlsConn::TlsConn(tcp::socket sock, SSL_CTX* ctx, bool client, ConnCounters* counters) : sock_(std::move(sock)) {
    ignoreSigpipeOnce();
    boost::system::error_code ec;
    sock_.non_blocking(true, ec);
    sock_.set_option(tcp::no_delay(true), ec);
    if (!ctx) {
        plain_ = true;
        return;
    }
    ssl_ = SSL_new(ctx);
    if (!ssl_) return;
    // Partial writes let SSL_write_ex return after a record instead of after the whole buffer, and
    // writeAll moves on by that count. The moving-buffer mode lets a retry pass the same bytes
    // from another address.
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The BIO made here does not own the descriptor: sock_ closes it, after SSL_free in close().
    SSL_set_fd(ssl_, static_cast<int>(sock_.native_handle()));
    if (counters) {
        // SSL_set_fd uses one BIO for both directions, so a callback on the read BIO counts writes
        // too. `counters` is kept as a raw pointer and must live until ssl_ is freed.
        BIO* b = SSL_get_rbio(ssl_);
        BIO_set_callback_ex(b, bioCallback);
        BIO_set_callback_arg(b, reinterpret_cast<char*>(counters));
    }
    if (client) SSL_set_connect_state(ssl_);
    else SSL_set_accept_state(ssl_);
}

// The records of a TLS connection through a carrier: the BIO reads and
// writes the carrier without waiting and reports "retry" when the carrier
// must wait, in the direction the carrier needs.
struct CarrierBIO {
    static BIO_METHOD* method() {
        // One method table serves all carried connections. It is built on first use and kept until
        // the process ends.
        static BIO_METHOD* m = [] {
            BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavro carrier");
            BIO_meth_set_read_ex(bm, read);
            BIO_meth_set_write_ex(bm, write);
            BIO_meth_set_ctrl(bm, ctrl);
            BIO_meth_set_create(bm, [](BIO* b) {
                // OpenSSL refuses to read or write a BIO whose init flag is unset. The carrier
                // pointer is attached later with BIO_set_data.
                BIO_set_init(b, 1);
                return 1;
            });
            return bm;
        }();
        return m;
    }
    static TlsConn::Carrier* carrier(BIO* b) { return static_cast<TlsConn::Carrier*>(BIO_get_data(b)); }
    // SSL_get_error turns these flags into WANT_READ or WANT_WRITE for the outer connection. The
    // direction comes from the carrier because a TLS carrier may need to write in order to read,
    // or the reverse.
    static void retry(BIO* b, int want) {
        if (want == SSL_ERROR_WANT_WRITE) BIO_set_retry_write(b);
        else BIO_set_retry_read(b);
    }
    static int read(BIO* b, char* data, size_t n, size_t* got) {
        BIO_clear_retry_flags(b);
        auto* c = carrier(b);
        // Bytes read ahead precede whatever the carrier still holds, so they must be used up
        // first. With 7 bytes pending and n = 5, the first call gives 5, the second 2, and only
        // the third reads from the carrier.
        if (!c->pending.empty()) {
            size_t k = std::min(n, c->pending.size());
            std::memcpy(data, c->pending.data(), k);
            c->pending.erase(0, k);
            *got = k;
            return 1;
        }
        auto r = c->conn->tryRead(data, n);
        if (!r) {
            // The message is kept beside the BIO for errorText, since only a plain failure passes
            // through OpenSSL. Without a retry flag the outer call fails instead of waiting.
            c->error = r.error().message();
            errno = EIO;
            return 0;
        }
        if (!*r) {
            retry(b, c->conn->lastWant());
            return 0;
        }
        // Neither a retry flag nor an error text is set, which lets readOnce tell the end of the
        // stream from a wait or a failed carrier.
        if (**r == 0) return 0;  // end of stream
        *got = **r;
        return 1;
    }
    static int write(BIO* b, const char* data, size_t n, size_t* put) {
        BIO_clear_retry_flags(b);
        auto* c = carrier(b);
        // The carrier may take fewer bytes than offered. OpenSSL keeps the unsent part of the
        // record and offers the same bytes again, which a TLS carrier requires for its own retry.
        auto r = c->conn->tryWrite(std::string_view(data, n));
        if (!r) {
            c->error = r.error().message();
            errno = EIO;
            return 0;
        }
        if (!*r) {
            retry(b, c->conn->lastWant());
            return 0;
        }
        *put = **r;
        return 1;
    }
    // Flush must report success, because OpenSSL flushes the BIO during the handshake and treats 0
    // as a failure. Nothing is buffered here, so there is nothing to do.
    static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
};

TlsConn::TlsConn(std::unique_ptr<TlsConn> carrier, std::string pending, SSL_CTX* ctx, bool client)
    : sock_(carrier->socket().get_executor()) {
    // sock_ was built from the carrier's executor before the carrier is moved away below. It is
    // never opened; socket() leads to the carrier's socket instead.
    ignoreSigpipeOnce();
    carrier_ = std::make_unique<Carrier>(Carrier{std::move(carrier), std::move(pending), {}});
    ssl_ = ctx ? SSL_new(ctx) : nullptr;
    if (!ssl_) return;
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    BIO* b = BIO_new(CarrierBIO::method());
    // The BIO holds a raw pointer to the heap-allocated Carrier, so carrier_ must neither be
    // replaced nor freed while ssl_ exists.
    BIO_set_data(b, carrier_.get());
    // With the same BIO given for both directions, ssl_ takes over the single reference and
    // SSL_free releases it.
    SSL_set_bio(ssl_, b, b);
    if (client) SSL_set_connect_state(ssl_);
    else SSL_set_accept_state(ssl_);
}

TlsConn::~TlsConn() { close(); }

// May be called repeatedly, and the destructor calls it as well. ssl_ goes first, while the
// carrier or the socket its BIO refers to still exists.
void TlsConn::close() {
    if (closed_) return;
    closed_ = true;
    if (ssl_) {
        // Freed without a TLS shutdown, a connection marks its session as
        // not to be resumed. A client's session may be the one kept for
        // resuming (shared with a held connection), and a TLS 1.3 ticket
        // stays good when the connection that brought it ends.
        if (!SSL_is_server(ssl_)) SSL_set_shutdown(ssl_, SSL_get_shutdown(ssl_) | SSL_SENT_SHUTDOWN);
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    // Closing passes down through nested carriers until it reaches the connection that owns the
    // open socket.
    if (carrier_) carrier_->conn->close();
    boost::system::error_code ec;
    sock_.close(ec);
}

// The first message wins. Cancelling ends a wait in progress, and the stored message makes later
// waits fail at once; an operation that needs no wait still completes.
void TlsConn::abort(std::string message) {
    if (abortMessage_.empty()) abortMessage_ = std::move(message);
    boost::system::error_code ec;
    socket().cancel(ec);
}

void TlsConn::shutdownSend() {
    if (closed_) return;
    // A close_notify can only be sent once the handshake is done, as SSL_shutdown fails before
    // that.
    if (ssl_ && SSL_is_init_finished(ssl_)) {
        ERR_clear_error();
        SSL_shutdown(ssl_);  // queues and sends close_notify; the peer's is not awaited
        ERR_clear_error();
    }
    // The outer close_notify has to enter the carrier before the carrier ends its own sending
    // side, or it could no longer be sent.
    if (carrier_) carrier_->conn->shutdownSend();
    else ::shutdown(sock_.native_handle(), SHUT_WR);
}

bool TlsConn::hasBuffered() {
    if (closed_) return false;
    // Decrypted bytes only: a partial record needs the socket anyway.
    if (ssl_ && SSL_pending(ssl_) > 0) return true;
    // Bytes held at a lower level count too: they have already left the socket, so its readiness
    // would not announce them.
    return carrier_ && (!carrier_->pending.empty() || carrier_->conn->hasBuffered());
}

// An idle connection should have nothing to read, so waiting data counts as broken just as a close
// does. The check goes from decrypted bytes through the carrier to the socket.
bool TlsConn::idleBroken() {
    if (closed_ || (!plain_ && !ssl_)) return true;
    if (ssl_ && SSL_pending(ssl_) > 0) return true;
    if (carrier_) return !carrier_->pending.empty() || carrier_->conn->idleBroken();
    char c;
    // MSG_PEEK leaves the byte in place for a later read. Under TLS this sees raw record bytes, so
    // an arrived record counts whatever it holds.
    ssize_t n = ::recv(sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;                                        // closed by the peer
    if (n > 0) return true;                                         // unexpected bytes (or a close_notify)
    // Only "would block" means open and quiet; any other error makes the connection unfit for
    // reuse.
    return !(errno == EAGAIN || errno == EWOULDBLOCK);
}

// Success means only that the operation is worth another try, so callers loop. The abort message
// is checked before the wait because cancel() reaches only waits already pending, and again
// afterwards for an abort that came meanwhile.
asio::awaitable<Status> TlsConn::waitFor(int sslErr, const char* what) {
    if (!abortMessage_.empty()) co_return fail(abortMessage_);
    // The carrier may hold bytes already: no wait for the socket then.
    if (carrier_ && sslErr != SSL_ERROR_WANT_WRITE && (!carrier_->pending.empty() || carrier_->conn->hasBuffered()))
        co_return Status{};
    boost::system::error_code ec;
    auto w = sslErr == SSL_ERROR_WANT_WRITE ? tcp::socket::wait_write : tcp::socket::wait_read;
    co_await socket().async_wait(w, asio::redirect_error(asio::use_awaitable, ec));
    // Checked before `ec`, so that the caller gets the reason for the abort and not the generic
    // text for a cancelled operation.
    if (!abortMessage_.empty()) co_return fail(abortMessage_);
    if (ec) co_return fail(strprintf("%s: %s", what, ec.message()));
    co_return Status{};
}

// Looks for the most specific cause first: the carrier's message, then the OpenSSL queue, then
// errno. Call it straight after the failed operation, before anything else changes the queue or
// errno.
std::string TlsConn::errorText(int r, int err, const char* what) {
    if (carrier_ && !carrier_->error.empty()) {
        ERR_clear_error();
        return strprintf("%s: %s", what, carrier_->error);
    }
    if (err == SSL_ERROR_SYSCALL) {
        // Saved first, because the calls that follow may overwrite errno.
        int e = errno;
        std::string s = sslErrorText("");
        if (!s.empty()) return strprintf("%s: %s", what, s);
        // The callers set errno to 0 before the operation, so a 0 here means that no system call
        // failed and the peer simply ended the stream.
        if (r == 0 || e == 0) return strprintf("%s: EOF", what);
        return strprintf("%s: %s", what, std::strerror(e));
    }
    // OpenSSL 3 reports a peer that went away mid-record as a protocol error.
    if (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return strprintf("%s: EOF", what);
    }
    return strprintf("%s: %s", what, sslErrorText("protocol error"));
}

std::vector<std::string> TlsConn::peerCertificates() const {
    std::vector<std::string> out;
    if (!ssl_) return out;
    auto add = [&out](X509* x) {
        // A null pointer makes i2d_X509 allocate the buffer, which is freed below once its bytes
        // are copied.
        unsigned char* der = nullptr;
        int len = i2d_X509(x, &der);
        if (len > 0) out.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(len));
        OPENSSL_free(der);
    };
    // Borrowed from ssl_, so it is not freed here.
    X509* leaf = SSL_get0_peer_certificate(ssl_);
    if (!leaf) return out;
    add(leaf);
    // A client's chain holds the certificates after its leaf (a server's
    // chain, seen from a client, starts with the leaf).
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
        // For a leaf signed by one CA, a server sees the chain [CA] and starts at 0, while a
        // client sees [leaf, CA] and starts at 1. Both return leaf, CA, without a second leaf.
        int start = SSL_is_server(ssl_) ? 0 : 1;
        for (int i = start; i < sk_X509_num(chain); ++i) add(sk_X509_value(chain, i));
    }
    return out;
}

asio::awaitable<Status> TlsConn::handshake(std::string_view serverName, SSL_SESSION* resume) {
    if (plain_) co_return Status{};
    if (!ssl_) co_return fail("tls: " + sslErrorText("cannot create connection"));
    if (!serverName.empty()) {
        // SNI carries host names only. An error from make_address means the text is not an IP
        // address, and only then is it sent.
        boost::system::error_code ec;
        asio::ip::make_address(std::string(serverName), ec);
        if (ec) SSL_set_tlsext_host_name(ssl_, std::string(serverName).c_str());
    }
    // Must come before the first SSL_do_handshake. OpenSSL takes its own reference, so the caller
    // still has to free `resume`.
    if (resume) SSL_set_session(ssl_, resume);
    for (;;) {
        // The error queue belongs to the thread, and connections on the same thread share it. An
        // old entry would make SSL_get_error report a failure where this call only needs to wait.
        ERR_clear_error();
        errno = 0;
        int r = SSL_do_handshake(ssl_);
        if (r == 1) co_return Status{};
        int err = SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            auto st = co_await waitFor(err, "tls handshake");
            if (!st) co_return st;
            continue;
        }
        co_return fail(errorText(r, err, "tls handshake"));
    }
}

// Zero bytes have two meanings, told apart by `want`: 0 there means the end of the stream, another
// value the direction to wait for.
Result<size_t> TlsConn::readOnce(char* buf, size_t n, int& want) {
    want = 0;
    if (plain_) {
        ssize_t r = ::recv(sock_.native_handle(), buf, n, 0);
        if (r >= 0) return static_cast<size_t>(r);
        // An interrupted call is handled like an empty socket: the wait ends at once if data is
        // there, and the read is repeated.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            want = SSL_ERROR_WANT_READ;
            return size_t{0};
        }
        return fail(strprintf("read: %s", std::strerror(errno)));
    }
    ERR_clear_error();
    errno = 0;
    size_t got = 0;
    int r = SSL_read_ex(ssl_, buf, n, &got);
    if (r == 1) return got;
    int err = SSL_get_error(ssl_, r);
    // The peer sent close_notify, the orderly end of a TLS stream.
    if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        want = err;
        return size_t{0};
    }
    // Tested before the end-of-stream cases below, so a failed carrier is not taken for a peer
    // that finished.
    if (carrier_ && !carrier_->error.empty()) return fail(errorText(r, err, "read"));
    if (err == SSL_ERROR_SYSCALL && errno == 0 && ERR_peek_error() == 0) return size_t{0};  // EOF without close_notify
    // The same missing close_notify as above, in the form in which OpenSSL 3 reports it.
    if (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return size_t{0};
    }
    return fail(errorText(r, err, "read"));
}

Result<std::optional<size_t>> TlsConn::tryWrite(std::string_view data) {
    if (closed_ || (!plain_ && !ssl_)) return fail(std::string("write: connection closed"));
    // A count of 0 differs from an empty optional, which tells the caller to wait.
    if (data.empty()) return std::optional<size_t>(0);
    if (plain_) {
        ssize_t r = ::send(sock_.native_handle(), data.data(), data.size(), MSG_NOSIGNAL);
        if (r >= 0) return std::optional<size_t>(static_cast<size_t>(r));
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            lastWant_ = SSL_ERROR_WANT_WRITE;
            return std::optional<size_t>();
        }
        return fail(strprintf("write: %s", std::strerror(errno)));
    }
    ERR_clear_error();
    errno = 0;
    size_t put = 0;
    int r = SSL_write_ex(ssl_, data.data(), data.size(), &put);
    if (r == 1) return std::optional<size_t>(put);
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        // May be WANT_READ even for a write, so the caller must wait in the direction given by
        // lastWant().
        lastWant_ = err;
        return std::optional<size_t>();
    }
    return fail(errorText(r, err, "write"));
}

// `buf` must stay valid until the coroutine finishes, since it is used again after each wait.
asio::awaitable<Result<size_t>> TlsConn::readSome(char* buf, size_t n) {
    if (closed_ || (!plain_ && !ssl_)) co_return fail(std::string("read: connection closed"));
    for (;;) {
        int want = 0;
        auto got = readOnce(buf, n, want);
        // Leaves the loop on an error, on data and at the end of the stream; only a wanted
        // direction leads to a wait.
        if (!got || !want) co_return got;
        auto st = co_await waitFor(want, "read");
        if (!st) co_return fail(st.error());
    }
}

Result<std::optional<size_t>> TlsConn::tryRead(char* buf, size_t n) {
    if (closed_ || (!plain_ && !ssl_)) return fail(std::string("read: connection closed"));
    int want = 0;
    auto got = readOnce(buf, n, want);
    if (!got) return fail(got.error());
    if (want) {
        lastWant_ = want;
        return std::optional<size_t>();
    }
    return std::optional<size_t>(*got);
}

// Not a coroutine itself: the wait is waitFor's frame alone, one frame less
// under every long poll a fleet holds open.
asio::awaitable<Status> TlsConn::waitReadable() {
    if (closed_ || (!plain_ && !ssl_)) return readyStatus(fail("read: connection closed"));
    if (ssl_ && SSL_pending(ssl_) > 0) return readyStatus(Status{});
    // Uses the direction the last try asked for, then resets it, so that another call without a
    // new try waits for reading.
    int want = lastWant_;
    lastWant_ = SSL_ERROR_WANT_READ;
    // Nothing buffered: the 16 KiB record buffers go back until data comes
    // (OpenSSL keeps the read buffer after post-handshake messages such as
    // session tickets, even in release-buffers mode).
    if (ssl_ && want == SSL_ERROR_WANT_READ) SSL_free_buffers(ssl_);
    return waitFor(want, "read");
}

// `data` is a view and its bytes must stay valid until the coroutine ends. Only one loop does any
// work: a plain connection leaves the first with nothing left for the second.
asio::awaitable<Status> TlsConn::writeAll(std::string_view data) {
    if (closed_ || (!plain_ && !ssl_)) co_return fail("write: connection closed");
    while (plain_ && !data.empty()) {
        ssize_t r = ::send(sock_.native_handle(), data.data(), data.size(), MSG_NOSIGNAL);
        if (r >= 0) {
            data.remove_prefix(static_cast<size_t>(r));
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            auto st = co_await waitFor(SSL_ERROR_WANT_WRITE, "write");
            if (!st) co_return st;
            continue;
        }
        co_return fail(strprintf("write: %s", std::strerror(errno)));
    }
    while (!data.empty()) {
        ERR_clear_error();
        errno = 0;
        size_t put = 0;
        // `data` moves on only after a success, so a retry after a wait passes the same bytes, as
        // OpenSSL requires.
        int r = SSL_write_ex(ssl_, data.data(), data.size(), &put);
        if (r == 1) {
            data.remove_prefix(put);
            continue;
        }
        int err = SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            auto st = co_await waitFor(err, "write");
            if (!st) co_return st;
            continue;
        }
        co_return fail(errorText(r, err, "write"));
    }
    co_return Status{};
}

// Built on first use, shared by all callers and never freed, so it outlives the connections made
// from it. Callers must not free it.
SSL_CTX* deviceClientContext() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        // The handshake accepts whatever certificate the device presents; peerCertificates() hands
        // it to a caller that wants to look at it.
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
        // No internal session cache: OpenSSL never looks client sessions up
        // by itself, so that cache only held every session (certificate
        // included, two per TLS 1.3 connection) until it was full. The HTTP
        // client keeps one encoded session per address instead.
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
        return c;
    }();
    return ctx;
}

namespace {

// A DER length at `p` (short or long form, at most four bytes): the length
// and the bytes it took, or false.
bool derLength(const unsigned char* p, size_t avail, size_t& len, size_t& took) {
    if (avail == 0) return false;
    if (p[0] < 0x80) {
        len = p[0];
        took = 1;
        return true;
    }
    // In the long form the low seven bits count the length bytes that follow: 82 01 2c has n = 2,
    // giving len = 300 and took = 3. A count of 0 is the indefinite form, which DER does not
    // allow.
    size_t n = p[0] & 0x7f;
    if (n == 0 || n > 4 || n + 1 > avail) return false;
    len = 0;
    for (size_t i = 1; i <= n; ++i) len = (len << 8) | p[i];
    took = n + 1;
    return true;
}

void putDerLength(std::string& out, size_t len) {
    if (len < 0x80) {
        out.push_back(static_cast<char>(len));
        return;
    }
    std::string b;
    // Puts the low byte in front on each turn, which leaves the highest first: 300 becomes 01 2c,
    // and the prefix 0x82 goes before it.
    for (size_t l = len; l; l >>= 8) b.insert(b.begin(), static_cast<char>(l & 0xff));
    out.push_back(static_cast<char>(0x80 | b.size()));
    out += b;
}

}  // namespace

// The encoded session is a SEQUENCE whose optional field [3] (explicitly
// tagged) is the peer's certificate; the copy is decoded from the same
// encoding without that field.
SSL_SESSION* sessionWithoutPeer(SSL_SESSION* s) {
    // The first call only measures, the second writes. The caller keeps its reference to `s` and
    // owns the copy returned.
    int n = i2d_SSL_SESSION(s, nullptr);
    if (n <= 0) return nullptr;
    std::string der(static_cast<size_t>(n), '\0');
    // i2d_SSL_SESSION advances the pointer it is given, so it gets a separate one.
    auto* w = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_SSL_SESSION(s, &w) != n) return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    size_t len = 0, took = 0;
    // The outer SEQUENCE must fill the buffer exactly; otherwise the walk below would start from a
    // wrong layout.
    if (p[0] != 0x30 || !derLength(p + 1, der.size() - 1, len, took) || 1 + took + len != der.size()) return nullptr;
    std::string body;
    for (size_t i = 1 + took; i < der.size();) {
        size_t flen = 0, ftook = 0;
        // Each field is a one-byte tag, a length and a value, and must end inside the buffer. A
        // field of 5 bytes at i with a short length ends at i + 1 + 1 + 5 = i + 7.
        if (!derLength(p + i + 1, der.size() - i - 1, flen, ftook) || i + 1 + ftook + flen > der.size()) return nullptr;
        size_t end = i + 1 + ftook + flen;
        if (p[i] != 0xa3) body.append(der, i, end - i);
        i = end;
    }
    // Without the field the body is shorter, so the outer header is written anew and may itself
    // take fewer bytes.
    std::string out(1, '\x30');
    putDerLength(out, body.size());
    out += body;
    const auto* r = reinterpret_cast<const unsigned char*>(out.data());
    SSL_SESSION* copy = d2i_SSL_SESSION(nullptr, &r, static_cast<long>(out.size()));
    // Confirms on the decoded copy that the certificate is really gone; a copy that still has one
    // is given up.
    if (copy && SSL_SESSION_get0_peer(copy)) {
        SSL_SESSION_free(copy);
        return nullptr;
    }
    return copy;
}

// The caller owns the returned context and frees it with SSL_CTX_free. `certDER` may be null when
// the certificate's bytes are not needed.
SSL_CTX* newSelfSignedServerContext(std::string* certDER) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // Versions are numbered from zero, so 2 stands for X.509 v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Validity starts an hour in the past, so a peer whose clock is a little behind still finds
    // the certificate valid. It ends 365 days from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("syncthing"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    // The signature covers the fields set above, so it has to come after them and before the DER
    // is taken.
    X509_sign(x, key, EVP_sha256());
    if (certDER) {
        unsigned char* der = nullptr;
        int len = i2d_X509(x, &der);
        if (len > 0) certDER->assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
        OPENSSL_free(der);
    }
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    // The context takes its own references to the certificate and the key, so both can be released
    // below.
    SSL_CTX_use_certificate(c, x);
    SSL_CTX_use_PrivateKey(c, key);
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
    X509_free(x);
    EVP_PKEY_free(key);
    return c;
}

}  // namespace tavro::net

// A small SMTP server for tests: on a loopback address, offering STARTTLS
// with a given certificate and the AUTH mechanisms it is told to, recording
// what each client said. One connection at a time, on a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavro::testing {

// Plays the server side of an SMTP conversation and keeps a record of each one for a test to
// inspect. The constructor binds a kernel-chosen port, loads the certificate and starts a thread,
// which accepts a client, talks to it until it leaves, and then appends the finished record to a
// list under a mutex. Tests point their client at server(), wait with waitForSessions() and read
// copies through sessions(). A record becomes visible after its connection is closed, so a test
// that looks without waiting may find the list still short.
struct SMTPReceiverOptions {
    std::string address = "127.0.0.1";
    bool startTLS = true;
    std::string certPEM, keyPEM;  // for STARTTLS
    std::string authMechanisms = "PLAIN";  // after "AUTH "; empty: no AUTH offered
};

// What one client session did.
struct SMTPSession {
    bool tls = false;           // STARTTLS completed
    bool authOverTLS = false;   // AUTH came after STARTTLS
    std::string authCommand;    // e.g. "AUTH PLAIN <base64>"
    std::string authDecoded;    // the decoded PLAIN response ("\0user\0pass")
    std::string mailFrom, rcptTo;
    std::string data;           // the message as sent (CRLF, dot-stuffed), without the final "."
    bool quit = false;
};

class SMTPReceiver {
public:
    explicit SMTPReceiver(SMTPReceiverOptions o) : o_(std::move(o)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, o_.address.c_str(), &a.sin_addr);
        // On failure the constructor stops here: port() stays 0 and no thread runs, which the
        // destructor allows for with joinable().
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) return;
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (o_.startTLS) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            BIO* cb = BIO_new_mem_buf(o_.certPEM.data(), int(o_.certPEM.size()));
            X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
            BIO_free(cb);
            BIO* kb = BIO_new_mem_buf(o_.keyPEM.data(), int(o_.keyPEM.size()));
            EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
            BIO_free(kb);
            // The context takes its own references to certificate and key, so the local ones are
            // released right after.
            SSL_CTX_use_certificate(ctx_, cert);
            SSL_CTX_use_PrivateKey(ctx_, key);
            X509_free(cert);
            EVP_PKEY_free(key);
        }
        // Started last, because run() uses the socket, the context and the options without a lock.
        thread_ = std::thread([this] { run(); });
    }
    ~SMTPReceiver() {
        stop_ = true;
        // The thread is joined before the socket and context it uses are released. An idle thread
        // notices stop_ within about 100 ms, but a session in progress is served to its end first.
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        if (ctx_) SSL_CTX_free(ctx_);
    }
    uint16_t port() const { return port_; }
    std::string server() const { return o_.address + ":" + std::to_string(port_); }

    std::vector<SMTPSession> sessions() {
        std::lock_guard lk(mu_);
        return sessions_;
    }
    // Waits (bounded) until `n` sessions have ended.
    bool waitForSessions(size_t n, std::chrono::seconds bound = std::chrono::seconds(30)) {
        std::unique_lock lk(mu_);
        // Sessions that ended before the call count too, so `n` is the total since construction.
        return cv_.wait_for(lk, bound, [&] { return sessions_.size() >= n; });
    }

private:
    // Buffers one connection's input and hides whether it is encrypted: setting `ssl` moves both
    // directions to TLS.
    struct Line {
        int fd;
        SSL* ssl = nullptr;
        std::string buf;
        bool write(const std::string& s) {
            if (ssl) return SSL_write(ssl, s.data(), int(s.size())) == int(s.size());
            return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
        }
        // One line without its CRLF; false on end or after 20 s of silence.
        bool read(std::string& line) {
            for (;;) {
                // Buffered input goes first, as one read may bring several lines. With
                // "NOOP\r\nQUIT\r\n" the CRLF is at 4, so "NOOP" is returned, 6 bytes are erased
                // and "QUIT\r\n" waits for the next call.
                if (auto at = buf.find("\r\n"); at != std::string::npos) {
                    line = buf.substr(0, at);
                    buf.erase(0, at + 2);
                    return true;
                }
                // OpenSSL may already hold decrypted bytes taken off the socket. Polling then
                // could wait the full 20 s for data that has arrived.
                if (!ssl || SSL_pending(ssl) == 0) {
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 20000) <= 0) return false;
                }
                char tmp[4096];
                int n = ssl ? SSL_read(ssl, tmp, sizeof tmp) : int(::recv(fd, tmp, sizeof tmp, 0));
                if (n <= 0) return false;
                buf.append(tmp, size_t(n));
            }
        }
    };

    static std::string decodeBase64(const std::string& in) {
        std::string out(in.size(), '\0');
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                                int(in.size()));
        if (n < 0) return {};
        // EVP_DecodeBlock counts padding as zero bytes, which are cut off here. "AHUAcA==" decodes
        // to 6 bytes, less 2 for the padding: the 4 bytes "\0u\0p".
        size_t pad = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
        out.resize(size_t(n) - pad);
        return out;
    }

    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short time-out lets the loop look at stop_ regularly instead of blocking in
            // accept.
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            SMTPSession s = serve(c);
            ::close(c);
            // Locked after serve() has returned, so sessions() never waits for a slow client.
            std::lock_guard lk(mu_);
            sessions_.push_back(std::move(s));
            cv_.notify_all();
        }
    }

    SMTPSession serve(int fd) {
        SMTPSession s;
        Line io{fd};
        io.write("220 test.invalid ESMTP ready\r\n");
        std::string line;
        bool inData = false;
        while (io.read(line)) {
            // Tested before any command is parsed, so a message line such as "QUIT" is stored as
            // text.
            if (inData) {
                if (line == ".") {
                    inData = false;
                    io.write("250 OK queued\r\n");
                } else {
                    s.data += line + "\r\n";
                }
                continue;
            }
            // Without a space find gives npos and the whole line is the verb. Upper-casing makes
            // "mail FROM:<a>" match "MAIL".
            std::string verb = line.substr(0, line.find(' '));
            for (auto& ch : verb) ch = char(toupper(static_cast<unsigned char>(ch)));
            if (verb == "EHLO") {
                std::string r = "250-test.invalid\r\n";
                if (o_.startTLS && !s.tls) r += "250-STARTTLS\r\n";
                if (!o_.authMechanisms.empty()) r += "250-AUTH " + o_.authMechanisms + "\r\n";
                // "250 " with a space marks the last line of the reply, so this one closes the
                // list whatever was offered above.
                r += "250 8BITMIME\r\n";
                io.write(r);
            } else if (verb == "STARTTLS" && o_.startTLS && !s.tls) {
                // Must go out before io.ssl is set, since the client starts its handshake after
                // reading this reply in plain text.
                io.write("220 Go ahead\r\n");
                io.ssl = SSL_new(ctx_);
                SSL_set_fd(io.ssl, fd);
                if (SSL_accept(io.ssl) != 1) break;
                // Plain-text input buffered before the handshake is dropped, so it can't be taken
                // for commands sent over TLS.
                io.buf.clear();
                s.tls = true;
            } else if (verb == "AUTH" && !o_.authMechanisms.empty()) {
                s.authCommand = line;
                s.authOverTLS = s.tls;
                std::string rest = line.size() > 11 ? line.substr(11) : "";  // after "AUTH PLAIN "
                // A bare "AUTH PLAIN" is 10 characters long: an empty challenge is sent and the
                // next line is the response. With "AUTH PLAIN AHUAcA==" the response starts at
                // offset 11.
                if (line.size() <= 10) {
                    io.write("334 \r\n");
                    if (!io.read(rest)) break;
                }
                s.authDecoded = decodeBase64(rest);
                // Whatever the credentials, the login succeeds; a test compares authDecoded
                // itself.
                io.write("235 2.7.0 Authentication successful\r\n");
            } else if (verb == "MAIL") {
                // Keeps all that follows the colon, angle brackets and parameters included;
                // without a colon, npos + 1 wraps to 0 and the whole line is kept.
                s.mailFrom = line.substr(line.find(':') + 1);
                io.write("250 OK\r\n");
            } else if (verb == "RCPT") {
                // Overwritten by each RCPT, so the last recipient remains.
                s.rcptTo = line.substr(line.find(':') + 1);
                io.write("250 OK\r\n");
            } else if (verb == "DATA") {
                inData = true;
                io.write("354 End data with <CR><LF>.<CR><LF>\r\n");
            } else if (verb == "QUIT") {
                s.quit = true;
                io.write("221 Bye\r\n");
                break;
            } else if (verb == "RSET" || verb == "NOOP") {
                io.write("250 OK\r\n");
            } else {
                io.write("502 Command not implemented\r\n");
            }
        }
        // Each way out of the loop passes here, including a failed handshake. SSL_free leaves the
        // descriptor open for run() to close.
        if (io.ssl) {
            SSL_shutdown(io.ssl);
            SSL_free(io.ssl);
        }
        return s;
    }

    SMTPReceiverOptions o_;
    int fd_ = -1;
    uint16_t port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards sessions_, the one member that both the server thread and callers use while it
    // changes, apart from the atomic stop_.
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<SMTPSession> sessions_;
};

}  // namespace tavro::testing

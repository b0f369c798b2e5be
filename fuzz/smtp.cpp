// The reset mail's SMTP client reading a server's replies: the input is the
// server's side of the exchange, its replies separated by NUL bytes. A
// server on a loopback port sends the first reply (the greeting), then one
// reply for each command the client sends (for the message, once it ended
// with "."), and closes the connection when the replies run out. The send
// must end with success or an error, never hang; no message goes out, and
// no send succeeds, without the credentials having gone out with AUTH.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "api/mail.hpp"
#include "support.hpp"

using namespace tavro;

namespace {

constexpr std::string_view kMessage = "Subject: fuzz\nFrom: Tavro <tavro@example.com>\nTo: user@example.com\n\nHi!\n.\n";

struct Server {
    int fd = -1;
    uint16_t port = 0;
    Server() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
            fuzz::failed("no loopback listener");
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
};

struct Outcome {
    bool sawAuth = false;      // a command line starting with "AUTH" came
    bool sawMessageEnd = false;  // the message ended with CRLF "." CRLF
};

// Plays the replies to one client. A client silent for 40 ms
// after a reply waits for more of it (a reply left open): the connection is
// closed then.
void play(int listener, const std::vector<std::string_view>& replies, Outcome& out) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // Each reply goes out at once (no wait for the client's acknowledgement).
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto send = [&](std::string_view r) { return ::send(c, r.data(), r.size(), MSG_NOSIGNAL) == ssize_t(r.size()); };
    std::string in;
    bool data = false;  // the last reply started the message
    for (size_t i = 0; i < replies.size(); ++i) {
        if (i > 0) {
            // A command line, the whole message, or anything that is not
            // text (the start of a TLS handshake).
            for (;;) {
                bool whole = data ? in.find("\r\n.\r\n") != std::string::npos || in.starts_with(".\r\n")
                                  : in.find("\r\n") != std::string::npos || (!in.empty() && (in[0] & 0x80 || in[0] == 0x16));
                if (whole) break;
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 40) <= 0) goto done;
                char buf[4096];
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) goto done;
                in.append(buf, size_t(n));
            }
            if (data) out.sawMessageEnd = true;
            // A client that has every reply it needs may send its next
            // command at once, so one read can hold several lines: AUTH
            // counts wherever it starts one.
            else if (in.starts_with("AUTH") || in.find("\r\nAUTH") != std::string::npos) out.sawAuth = true;
            in.clear();
        }
        if (!send(replies[i])) break;
        data = replies[i].starts_with("354");
    }
done:
    ::close(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Server server;
    std::vector<std::string_view> replies;
    auto text = fuzz::asText(data, size);
    while (replies.size() < 64) {
        size_t nul = text.find('\0');
        replies.push_back(text.substr(0, nul));
        if (nul == std::string_view::npos) break;
        text.remove_prefix(nul + 1);
    }
    Outcome outcome;
    std::thread peer([&] { play(server.fd, replies, outcome); });
    EmailConfig cfg;
    cfg.server = "127.0.0.1:" + std::to_string(server.port);
    cfg.userID = "fuzz";
    cfg.password = "fuzz-secret";
    cfg.from = "tavro@example.com";
    auto st = api::sendEmail(cfg, "user@example.com", kMessage);
    peer.join();
    // The message goes out only after AUTH. (A send is done when the server
    // says so: a server that accepts before the message ended is believed.)
    fuzz::check(!outcome.sawMessageEnd || outcome.sawAuth, "a message sent without AUTH");
    if (st) fuzz::check(outcome.sawAuth, "a send reported as done without AUTH");
    else fuzz::check(!st.error().message().empty(), "a failed send without a message");
    return 0;
}

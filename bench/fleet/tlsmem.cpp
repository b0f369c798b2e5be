// What OpenSSL keeps for each idle client connection to a device, counted
// allocation by allocation (OpenSSL's memory functions, by source line).
//
// Connections are made as the device client makes them (tlsconn.cpp's
// context and modes, a socket BIO on a socket pair, the session kept as the
// connection pool keeps it) against an in-process OpenSSL server with a
// self-signed certificate, and then left as a held event connection or a
// pooled idle connection is left: handshake done, the tickets the server sent
// read, the record buffers freed. What is still allocated for the client side
// then is printed per connection, by OpenSSL source line.
//
//   fleet_tlsmem [connections [tickets [peerless]]]
//     connections: how many connections of each kind (default 200)
//     tickets:     NewSessionTickets the server sends after a full handshake
//                  (default 2, OpenSSL's; Go's TLS server sends 1)
//     peerless:    keep the sessions without the server's certificate
//                  (net::sessionWithoutPeer, as the connection pool does)
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/tlsconn.hpp"

namespace {

// Allocations made while `phase` is not 0 are counted under that phase.
int phase = 0;
struct Alloc {
    size_t size;
    const char* file;
    int line;
    int phase;
};
std::unordered_map<void*, Alloc>* live;

void* countedMalloc(size_t n, const char* file, int line) {
    void* p = std::malloc(n);
    if (p && live) (*live)[p] = Alloc{n, file, line, phase};
    return p;
}
void countedFree(void* p, const char*, int) {
    if (p && live) live->erase(p);
    std::free(p);
}
void* countedRealloc(void* p, size_t n, const char* file, int line) {
    Alloc was{0, file, line, phase};
    if (p && live) {
        auto it = live->find(p);
        if (it != live->end()) {
            was = it->second;
            live->erase(it);
        }
    }
    void* q = std::realloc(p, n);
    if (q && live) (*live)[q] = Alloc{n, was.file, was.line, was.phase};
    return q;
}

struct Pair {
    SSL* client = nullptr;
    SSL* server = nullptr;
    int fds[2] = {-1, -1};
};

// Drives both ends until the client's handshake is done and it has read
// what the server sent after it (tickets, then `reply`).
bool run(Pair& p, const std::string& reply, int ph) {
    bool clientDone = false, serverDone = false;
    for (int i = 0; i < 1000 && !(clientDone && serverDone); ++i) {
        if (!clientDone) {
            phase = ph;
            int r = SSL_do_handshake(p.client);
            phase = 0;
            if (r == 1) clientDone = true;
            else if (int e = SSL_get_error(p.client, r); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
        }
        if (!serverDone) {
            int r = SSL_do_handshake(p.server);
            if (r == 1) serverDone = true;
            else if (int e = SSL_get_error(p.server, r); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
        }
    }
    if (!clientDone || !serverDone) return false;
    size_t put = 0;
    // The server's tickets go out with its first write at the latest.
    if (SSL_write_ex(p.server, reply.data(), reply.size(), &put) != 1) return false;
    std::string got;
    char buf[4096];
    for (int i = 0; i < 1000 && got.size() < reply.size(); ++i) {
        size_t n = 0;
        phase = ph;
        int r = SSL_read_ex(p.client, buf, sizeof buf, &n);
        phase = 0;
        if (r == 1) got.append(buf, n);
        else if (SSL_get_error(p.client, r) != SSL_ERROR_WANT_READ) return false;
    }
    if (got != reply) return false;
    // Waiting for the next answer, as TlsConn::waitReadable leaves it.
    phase = ph;
    size_t n = 0;
    SSL_read_ex(p.client, buf, sizeof buf, &n);
    SSL_free_buffers(p.client);
    phase = 0;
    ERR_clear_error();
    return true;
}

Pair connect(SSL_CTX* cctx, SSL_CTX* sctx, SSL_SESSION* resume, int ph) {
    Pair p;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, p.fds) != 0) std::abort();
    phase = ph;
    p.client = SSL_new(cctx);
    SSL_set_mode(p.client, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_fd(p.client, p.fds[0]);
    SSL_set_connect_state(p.client);
    SSL_set_tlsext_host_name(p.client, "device.example");
    if (resume) SSL_set_session(p.client, resume);
    phase = 0;
    p.server = SSL_new(sctx);
    SSL_set_fd(p.server, p.fds[1]);
    SSL_set_accept_state(p.server);
    return p;
}

void dropServer(Pair& p) {
    SSL_free(p.server);
    p.server = nullptr;
}

struct Sum {
    size_t bytes = 0, count = 0;
};

void report(const char* title, int ph, size_t conns) {
    std::map<std::string, Sum> bySite;
    Sum total;
    for (auto& [ptr, a] : *live) {
        if (a.phase != ph) continue;
        std::string f = a.file ? a.file : "?";
        auto slash = f.rfind("/", f.rfind("/") - 1);
        if (slash != std::string::npos) f = f.substr(slash + 1);
        auto& s = bySite[f + ":" + std::to_string(a.line)];
        s.bytes += a.size;
        s.count++;
        total.bytes += a.size;
        total.count++;
    }
    std::vector<std::pair<std::string, Sum>> v(bySite.begin(), bySite.end());
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.second.bytes > b.second.bytes; });
    std::printf("== %s: %.0f bytes in %.1f allocations per connection\n", title, double(total.bytes) / conns,
                double(total.count) / conns);
    for (auto& [site, s] : v) {
        if (s.bytes / conns < 16) continue;
        std::printf("  %7.0f B %5.1f x  %s\n", double(s.bytes) / conns, double(s.count) / conns, site.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    int tickets = argc > 2 ? std::atoi(argv[2]) : 2;
    bool peerless = argc > 3 && std::string(argv[3]) == "peerless";
    live = new std::unordered_map<void*, Alloc>();
    if (!CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree)) {
        std::fprintf(stderr, "cannot set OpenSSL's memory functions\n");
        return 1;
    }
    SSL_CTX* sctx = tavro::net::newSelfSignedServerContext();
    SSL_CTX_set_num_tickets(sctx, static_cast<size_t>(tickets));
    SSL_CTX* cctx = tavro::net::deviceClientContext();
    const std::string reply(300, 'x');

    // 1: first connections (full handshakes), held open.
    // 2: the sessions kept from them (one per device).
    // 3: connections resuming a kept session, held open.
    std::vector<Pair> full, resumed;
    std::vector<SSL_SESSION*> kept;
    for (size_t i = 0; i < n; ++i) {
        Pair p = connect(cctx, sctx, nullptr, 1);
        if (!run(p, reply, 1)) {
            std::fprintf(stderr, "full handshake %zu failed: %s\n", i, tavro::net::sslErrorText("?").c_str());
            return 1;
        }
        dropServer(p);
        phase = 2;
        kept.push_back(peerless ? tavro::net::sessionWithoutPeer(SSL_get_session(p.client))
                                : SSL_SESSION_dup(SSL_get_session(p.client)));
        if (!kept.back()) {
            std::fprintf(stderr, "cannot copy session %zu\n", i);
            return 1;
        }
        phase = 0;
        full.push_back(p);
    }
    for (size_t i = 0; i < n; ++i) {
        phase = 3;
        SSL_SESSION* s = SSL_SESSION_dup(kept[i]);
        phase = 0;
        Pair p = connect(cctx, sctx, s, 3);
        SSL_SESSION_free(s);
        if (!run(p, reply, 3)) {
            std::fprintf(stderr, "resumed handshake %zu failed: %s\n", i, tavro::net::sslErrorText("?").c_str());
            return 1;
        }
        if (!SSL_session_reused(p.client)) {
            std::fprintf(stderr, "connection %zu did not resume\n", i);
            return 1;
        }
        dropServer(p);
        resumed.push_back(p);
    }
    std::printf("%zu connections of each kind, %s, %s, %d tickets after a full handshake, kept sessions %s\n", n,
                SSL_get_version(resumed.back().client), SSL_get_cipher_name(resumed.back().client), tickets,
                peerless ? "without the certificate" : "copied whole");
    report("held connection after a full handshake", 1, n);
    report("kept session", 2, n);
    report("held connection resuming a kept session", 3, n);
    // The first connections closed: what they leave is shared with the
    // kept sessions (the decoded certificate of a whole copy).
    for (auto& p : full) SSL_free(p.client), close(p.fds[0]), close(p.fds[1]);
    report("left by the closed first connection", 1, n);
    for (auto& p : resumed) SSL_free(p.client), close(p.fds[0]), close(p.fds[1]);
    for (auto* s : kept) SSL_SESSION_free(s);
    SSL_CTX_free(sctx);
    return 0;
}

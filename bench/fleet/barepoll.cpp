// The bare client of the fleet benchmark: polls simulated devices the way
// tavrosrv's status poller does, with nothing else around it, and prints the
// CPU time it spent per poll. One poll is what tavrosrv does per device and
// interval: a new TCP connection, a TLS handshake that resumes the session
// kept (encoded) from the device's previous connection, the four GETs of a status
// poll over that keep-alive connection, each answer decoded with the same
// decoders tavrosrv uses (records for status, connections and version, a
// generic JSON tree for the configuration, which is then written again as
// indented configuration JSON), and the connection closed.
//
//   fleet_barepoll IDS_FILE POLLS
// IDS_FILE: lines of API key, device ID, name, own address, port (tab
// separated), as bench/fleet/fleet_vs_wrk.sh writes them. POLLS (1..1e6):
// polls in all, over the devices in turn. Prints
//   polls N cpu_us_per_poll X resumed R failed F
// (R: polls whose handshake resumed a session). Blocking sockets, one thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "monitor/devicejson.hpp"

using namespace tavro;

namespace {

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Target {
    std::string key, id, address;
    int port = 0;
    std::string session;  // DER-encoded, as tavrosrv keeps it
};

// One answer: the body of a 200 with Content-Length, or empty on failure.
bool readAnswer(SSL* ssl, std::string& body) {
    std::string got;
    char buf[16384];
    size_t need = std::string::npos, head = 0;
    while (need == std::string::npos || got.size() < need) {
        int r = SSL_read(ssl, buf, sizeof buf);
        if (r <= 0) return false;
        got.append(buf, static_cast<size_t>(r));
        if (need == std::string::npos) {
            size_t h = got.find("\r\n\r\n");
            if (h == std::string::npos) continue;
            size_t cl = got.find("Content-Length: ");
            if (cl == std::string::npos || cl > h || got.compare(9, 3, "200") != 0) return false;
            head = h + 4;
            need = head + std::stoul(got.substr(cl + 16));
        }
    }
    body.assign(got, head, need - head);
    return true;
}

long resumedHandshakes = 0;

bool poll(SSL_CTX* ctx, Target& t) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(t.port));
    inet_pton(AF_INET, t.address.c_str(), &sa.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_SESSION* resume = nullptr;
    if (!t.session.empty()) {
        const auto* p = reinterpret_cast<const unsigned char*>(t.session.data());
        resume = d2i_SSL_SESSION(nullptr, &p, static_cast<long>(t.session.size()));
        if (resume) SSL_set_session(ssl, resume);
    }
    ok = ok && SSL_connect(ssl) == 1;
    if (resume) SSL_SESSION_free(resume);
    if (ok && SSL_session_reused(ssl)) ++resumedHandshakes;
    const char* paths[] = {"/rest/system/status", "/rest/system/connections", "/rest/system/version", "/rest/system/config"};
    std::string body;
    for (int i = 0; ok && i < 4; ++i) {
        std::string req = std::string("GET ") + paths[i] + " HTTP/1.1\r\nHost: " + t.address + ":" +
                          std::to_string(t.port) + "\r\nX-API-Key: " + t.key + "\r\n\r\n";
        ok = SSL_write(ssl, req.data(), static_cast<int>(req.size())) > 0 && readAnswer(ssl, body);
        if (!ok) break;
        switch (i) {
        case 0: ok = parseRecordJSON<DeviceStatus>(body).has_value(); break;
        case 1: ok = parseRecordJSON<DeviceConnections>(body).has_value(); break;
        case 2: ok = parseRecordJSON<DeviceVersion>(body).has_value(); break;
        default: {
            auto v = parseJSON(body);
            ok = v && toConfigJSON(*v).has_value();
        }
        }
    }
    // The session of a full handshake is kept for the next polls (TLS 1.3
    // tickets arrive after the handshake, so it is taken after the reads).
    if (ok && !SSL_session_reused(ssl)) {
        SSL_SESSION* sess = SSL_get_session(ssl);
        int len = sess && SSL_SESSION_is_resumable(sess) ? i2d_SSL_SESSION(sess, nullptr) : 0;
        if (len > 0) {
            t.session.assign(static_cast<size_t>(len), '\0');
            auto* p = reinterpret_cast<unsigned char*>(t.session.data());
            i2d_SSL_SESSION(sess, &p);
        }
    }
    SSL_free(ssl);
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fleet_barepoll IDS_FILE POLLS\n");
        return 2;
    }
    long polls = std::atol(argv[2]);
    if (polls < 1 || polls > 1000000) {
        std::fprintf(stderr, "POLLS must be 1..1000000\n");
        return 2;
    }
    std::vector<Target> targets;
    std::ifstream in(argv[1]);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        Target t;
        std::string name;
        if (std::getline(ls, t.key, '\t') && std::getline(ls, t.id, '\t') && std::getline(ls, name, '\t') &&
            std::getline(ls, t.address, '\t') && (ls >> t.port))
            targets.push_back(std::move(t));
    }
    if (targets.empty()) {
        std::fprintf(stderr, "no devices in %s\n", argv[1]);
        return 1;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

    // A first round gives every device polled here a session to resume, as
    // tavrosrv's pollers have after their first poll; it is not measured.
    size_t used = std::min<size_t>(targets.size(), static_cast<size_t>(polls));
    for (size_t i = 0; i < used; ++i) (void)poll(ctx, targets[i]);
    double c0 = cpuSeconds();
    long done = 0, failed = 0;
    resumedHandshakes = 0;
    for (long n = 0; n < polls; ++n) {
        Target& t = targets[static_cast<size_t>(n) % used];
        if (poll(ctx, t)) ++done;
        else ++failed;
    }
    double c1 = cpuSeconds();
    if (done == 0) {
        std::fprintf(stderr, "every poll failed\n");
        return 1;
    }
    std::printf("polls %ld cpu_us_per_poll %.1f resumed %ld failed %ld\n", done,
                (c1 - c0) / static_cast<double>(polls) * 1e6, resumedHandshakes, failed);
    SSL_CTX_free(ctx);
    return failed ? 1 : 0;
}

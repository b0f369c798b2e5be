// The device client's idle connections, kept for reuse per pool key, and the
// TLS session of each key, so that the next connection resumes it instead of
// making a full handshake.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/tlsconn.hpp"

namespace tavro::monitor {

// A device connection; counted in the client metrics while open when dialled
// over TCP (`counted`).
struct PooledConn final : net::ConnCounters {
    std::unique_ptr<net::TlsConn> tls;
    bool counted = false;
    void read(uint64_t n) override;
    void written(uint64_t n) override;
    ~PooledConn() override;
};

class ConnPool {
public:
    // Connections idle for `idleTimeout` are closed.
    explicit ConnPool(std::chrono::milliseconds idleTimeout) : idleTimeout_(idleTimeout) {}
    ~ConnPool();

    // An idle connection of `key` that is still usable, or null.
    std::unique_ptr<PooledConn> take(const std::string& key);
    // Keeps `c` for reuse (at most two per key) and, when it made a full
    // handshake, its TLS session.
    void put(const std::string& key, std::unique_ptr<PooledConn> c);
    // A session to resume for `key`, or null (the caller frees it).
    SSL_SESSION* session(const std::string& key);
    // The idle connections not yet expired.
    size_t idleCount();

private:
    struct IdleEntry {
        std::string key;
        std::chrono::steady_clock::time_point since;
        std::unique_ptr<PooledConn> conn;
    };
    using IdleList = std::list<IdleEntry>;

    void removeFromIndexLocked(IdleList::iterator e);
    void expireLocked(std::chrono::steady_clock::time_point now);
    void saveSession(const std::string& key, SSL_SESSION* sess);

    std::chrono::milliseconds idleTimeout_;
    std::mutex mu_;
    IdleList lru_;  // oldest first
    std::map<std::string, std::vector<IdleList::iterator>> idle_;
    std::map<std::string, std::string> sessions_;  // DER-encoded, per pool key
};

}  // namespace tavro::monitor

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

// The TLS sessions to resume, per pool key, kept decoded: a resumed
// handshake takes a copy, which shares the decoded peer certificate
// (reading a session back from its encoded form decodes the certificate and
// its key every time). The device client and the event client share one
// store, so a device has one session, made by whichever connected first
// (usually the held event connection, whose certificate it shares).
class SessionStore {
public:
    SessionStore() = default;
    ~SessionStore();
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;
    // A session to resume for `key`, or null (the caller frees it).
    SSL_SESSION* get(const std::string& key);
    // Keeps a copy of `made` when it can be resumed.
    void put(const std::string& key, SSL_SESSION* made);

private:
    std::mutex mu_;
    std::map<std::string, SSL_SESSION*> sessions_;
};

class ConnPool {
public:
    // Connections idle for `idleTimeout` are closed; sessions are kept in
    // `sessions` (a store of its own when null).
    ConnPool(std::chrono::milliseconds idleTimeout, std::shared_ptr<SessionStore> sessions);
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

    std::chrono::milliseconds idleTimeout_;
    std::mutex mu_;
    IdleList lru_;  // oldest first
    std::map<std::string, std::vector<IdleList::iterator>> idle_;
    std::shared_ptr<SessionStore> sessions_;
};

}  // namespace tavro::monitor

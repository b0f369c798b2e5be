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
    // Dialled for its key (not taken from a tunnel): another one can be.
    bool redial = false;
    // A kept session was offered in its handshake.
    bool offered = false;
    // Not yet put back after a request.
    bool fresh = true;
    void read(uint64_t n) override;
    void written(uint64_t n) override;
    ~PooledConn() override;
};

// The TLS sessions to resume, per pool key, kept decoded and without the
// device's certificate (a resumed handshake does not use it, and decoded
// with its key it is some 3 KB a device); a resumed handshake takes a copy.
// The device client and the event client share one store, so a device has
// one session, made by whichever connected first.
class SessionStore {
public:
    SessionStore() = default;
    ~SessionStore();
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;
    // A session to resume for `key`, or null (the caller frees it).
    SSL_SESSION* get(const std::string& key);
    // Keeps a copy of `made` when it can be resumed: true when kept.
    // `resumedBefore` tells whether the device has resumed a kept session
    // before.
    bool put(const std::string& key, SSL_SESSION* made, bool* resumedBefore = nullptr);
    // The device of `key` resumed a kept session.
    void resumed(const std::string& key);
    // The device of `key` resumed a kept session and `held` is the session
    // of the connection that did (made from the ticket it sent): kept
    // instead of the session it resumed, shared with the connection.
    void resumedHeld(const std::string& key, SSL_SESSION* held);

private:
    struct Entry {
        SSL_SESSION* session = nullptr;
        bool resumes = false;
    };
    std::mutex mu_;
    std::map<std::string, Entry> sessions_;
};

class ConnPool {
public:
    // Connections idle for `idleTimeout` are closed; sessions are kept in
    // `sessions` (a store of its own when null). With `heldSessions` the
    // connections are held open for long (event long polls) and the kept
    // session of a device is the one its resumed connection holds, instead
    // of a copy beside it (a kilobyte a device).
    ConnPool(std::chrono::milliseconds idleTimeout, std::shared_ptr<SessionStore> sessions, bool heldSessions = false);
    ~ConnPool();

    // An idle connection of `key` that is still usable, or null.
    std::unique_ptr<PooledConn> take(const std::string& key);
    // Keeps `c` for reuse (at most two per key) and, when it made a full
    // handshake, its TLS session. A connection that made a full handshake
    // is closed instead when the next one can resume the session: it holds
    // the device's decoded certificate, and a held event connection would
    // hold it for as long as it lasts. That is the first connection to a
    // device, or one whose offered session the device refused although it
    // resumed one before (it restarted); a device that has never resumed a
    // session keeps its connections as before.
    // With `keep` false the session is kept, the connection closed.
    void put(const std::string& key, std::unique_ptr<PooledConn> c, bool keep = true);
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
    bool heldSessions_;
    std::mutex mu_;
    IdleList lru_;  // oldest first
    std::map<std::string, std::vector<IdleList::iterator>> idle_;
    std::shared_ptr<SessionStore> sessions_;
};

}  // namespace tavro::monitor

#include "monitor/connpool.hpp"

#include <algorithm>
#include <utility>

#include "monitor/mmetrics.hpp"

namespace tavro::monitor {

namespace {

constexpr size_t kMaxIdlePerKey = 2;
// Bound of the session store (cleared when exceeded).
constexpr size_t kMaxSessions = 100000;

}  // namespace

void PooledConn::read(uint64_t n) { metrics::counterAdd("tavro_client_bytes_in_total", {}, static_cast<double>(n)); }
void PooledConn::written(uint64_t n) { metrics::counterAdd("tavro_client_bytes_out_total", {}, static_cast<double>(n)); }

PooledConn::~PooledConn() {
    tls.reset();
    if (counted) metrics::gaugeAdd("tavro_client_open_connections", {}, -1);
}

SessionStore::~SessionStore() {
    for (auto& [key, e] : sessions_) SSL_SESSION_free(e.session);
}

// The kept sessions are copies that no connection uses: a connection
// closed without a TLS shutdown marks its session as not to be resumed.
SSL_SESSION* SessionStore::get(const std::string& key) {
    std::lock_guard l(mu_);
    auto it = sessions_.find(key);
    return it == sessions_.end() ? nullptr : SSL_SESSION_dup(it->second.session);
}

bool SessionStore::put(const std::string& key, SSL_SESSION* made, bool* resumedBefore) {
    if (resumedBefore) *resumedBefore = false;
    if (!made || !SSL_SESSION_is_resumable(made)) return false;
    SSL_SESSION* sess = net::sessionWithoutPeer(made);
    if (!sess) sess = SSL_SESSION_dup(made);
    if (!sess) return false;
    SSL_SESSION* old = nullptr;
    bool resumes = false;
    {
        std::lock_guard l(mu_);
        if (sessions_.size() >= kMaxSessions && !sessions_.count(key)) {
            for (auto& [k, e] : sessions_) SSL_SESSION_free(e.session);
            sessions_.clear();
        }
        auto [it, added] = sessions_.emplace(key, Entry{sess, false});
        if (!added) {
            old = std::exchange(it->second.session, sess);
            resumes = it->second.resumes;
        }
    }
    if (old) SSL_SESSION_free(old);
    if (resumedBefore) *resumedBefore = resumes;
    return true;
}

void SessionStore::resumed(const std::string& key) {
    std::lock_guard l(mu_);
    auto it = sessions_.find(key);
    if (it != sessions_.end()) it->second.resumes = true;
}

void SessionStore::resumedHeld(const std::string& key, SSL_SESSION* held) {
    // Only a session without the device's certificate: one with it would
    // keep the decoded certificate after the connection is gone.
    bool share = held && SSL_SESSION_is_resumable(held) && !SSL_SESSION_get0_peer(held);
    SSL_SESSION* old = nullptr;
    {
        std::lock_guard l(mu_);
        auto it = sessions_.find(key);
        if (it == sessions_.end()) return;
        it->second.resumes = true;
        if (!share || it->second.session == held || !SSL_SESSION_up_ref(held)) return;
        old = std::exchange(it->second.session, held);
    }
    SSL_SESSION_free(old);
}

ConnPool::ConnPool(std::chrono::milliseconds idleTimeout, std::shared_ptr<SessionStore> sessions, bool heldSessions)
    : idleTimeout_(idleTimeout), heldSessions_(heldSessions), sessions_(sessions ? std::move(sessions) : std::make_shared<SessionStore>()) {}

ConnPool::~ConnPool() {
    // Connections first (they report to the metrics), then the list.
    std::lock_guard l(mu_);
    for (auto& e : lru_) e.conn.reset();
}

size_t ConnPool::idleCount() {
    std::lock_guard l(mu_);
    expireLocked(std::chrono::steady_clock::now());
    return lru_.size();
}

void ConnPool::removeFromIndexLocked(IdleList::iterator e) {
    auto it = idle_.find(e->key);
    if (it == idle_.end()) return;
    auto& v = it->second;
    v.erase(std::remove(v.begin(), v.end(), e), v.end());
    if (v.empty()) idle_.erase(it);
}

// Runs on every take and put, so a busy client closes idle connections in
// time without a timer of its own, and an idle client holds only a few.
void ConnPool::expireLocked(std::chrono::steady_clock::time_point now) {
    while (!lru_.empty() && now - lru_.front().since >= idleTimeout_) {
        removeFromIndexLocked(lru_.begin());
        lru_.pop_front();
    }
}

std::unique_ptr<PooledConn> ConnPool::take(const std::string& key) {
    std::lock_guard l(mu_);
    expireLocked(std::chrono::steady_clock::now());
    for (;;) {
        auto it = idle_.find(key);
        if (it == idle_.end() || it->second.empty()) return nullptr;
        auto e = it->second.back();
        auto c = std::move(e->conn);
        removeFromIndexLocked(e);
        lru_.erase(e);
        if (!c->tls->idleBroken()) return c;
    }
}

void ConnPool::put(const std::string& key, std::unique_ptr<PooledConn> c, bool keep) {
    SSL* ssl = c->tls->ssl();
    if (ssl && std::exchange(c->fresh, false)) {
        if (SSL_session_reused(ssl)) {
            if (heldSessions_) sessions_->resumedHeld(key, SSL_get_session(ssl));
            else sessions_->resumed(key);
        } else {
            // A full handshake brings a new session (by now with the ticket
            // the device sent after the handshake).
            bool resumes = false;
            bool kept = sessions_->put(key, SSL_get_session(ssl), &resumes);
            if (kept && c->redial && (!c->offered || resumes)) return;
        }
    }
    if (!keep) return;
    std::lock_guard l(mu_);
    auto now = std::chrono::steady_clock::now();
    expireLocked(now);
    auto& v = idle_[key];
    if (v.size() >= kMaxIdlePerKey) return;
    v.push_back(lru_.insert(lru_.end(), IdleEntry{key, now, std::move(c)}));
}

SSL_SESSION* ConnPool::session(const std::string& key) { return sessions_->get(key); }

}  // namespace tavro::monitor

#include "monitor/connpool.hpp"

#include <algorithm>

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

void ConnPool::put(const std::string& key, std::unique_ptr<PooledConn> c) {
    // A connection that made a full handshake brings a new session.
    if (SSL* ssl = c->tls->ssl(); ssl && !SSL_session_reused(ssl)) saveSession(key, SSL_get_session(ssl));
    std::lock_guard l(mu_);
    auto now = std::chrono::steady_clock::now();
    expireLocked(now);
    auto& v = idle_[key];
    if (v.size() >= kMaxIdlePerKey) return;
    v.push_back(lru_.insert(lru_.end(), IdleEntry{key, now, std::move(c)}));
}

void ConnPool::saveSession(const std::string& key, SSL_SESSION* sess) {
    if (!sess || !SSL_SESSION_is_resumable(sess)) return;
    int len = i2d_SSL_SESSION(sess, nullptr);
    if (len <= 0) return;
    std::string der(static_cast<size_t>(len), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_SSL_SESSION(sess, &p) != len) return;
    std::lock_guard l(mu_);
    if (sessions_.size() >= kMaxSessions && !sessions_.count(key)) sessions_.clear();
    sessions_[key] = std::move(der);
}

SSL_SESSION* ConnPool::session(const std::string& key) {
    std::lock_guard l(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(it->second.data());
    SSL_SESSION* s = d2i_SSL_SESSION(nullptr, &p, static_cast<long>(it->second.size()));
    if (!s) sessions_.erase(it);
    return s;
}

}  // namespace tavro::monitor

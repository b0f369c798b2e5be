#include "api/ldap.hpp"

#include <ldap.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>

#include "common/format.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"

namespace tavro {

namespace {

const Error errNotImplemented = Error::sentinel("not implemented");

using Clock = std::chrono::steady_clock;

// One directory connection, unbound on every way out.
struct Conn {
    LDAP* ld = nullptr;
    Clock::time_point deadline;
    ldap_conncb onConnect{};  // the library keeps a pointer to it
    Conn() = default;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() {
        if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
    }
};

struct Message {
    LDAPMessage* m = nullptr;
    ~Message() {
        if (m) ldap_msgfree(m);
    }
};

// The library's text for `rc`, with the server's diagnostic when it sent one.
std::string ldapError(LDAP* ld, int rc) {
    std::string text = strprintf("LDAP Result Code %d %q", rc, ldap_err2string(rc));
    char* diag = nullptr;
    if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
        if (*diag) text += strprintf(": %s", diag);
        ldap_memfree(diag);
    }
    return text;
}

// "host:port" or "[v6]:port": the host, the name the certificate must carry.
std::string hostOf(const std::string& server) {
    if (server.starts_with('[')) return server.substr(1, server.find(']') - 1);
    auto colon = server.rfind(':');
    return colon == std::string::npos || server.find(':') != colon ? server : server.substr(0, colon);
}

// Gives the connection's next steps (connecting, each request and its
// answer) what is left of the call's time; false when nothing is left.
bool armTimeouts(LDAP* ld, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    timeval tv{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
    return true;
}

// A liblber I/O layer under TLS that ends a call at its deadline. libldap
// bounds connecting and waits for answers itself, but it drives a TLS
// handshake (LDAPS, StartTLS) by reading the non-blocking socket again and
// again, with no time limit: a directory that accepted the connection and
// never answers kept a thread spinning. Here a read or write that would
// block waits for the socket up to the deadline, and then fails.
bool waitForSocket(Sockbuf_IO_Desc* sbiod, short events) {
    const auto* deadline = static_cast<const Clock::time_point*>(sbiod->sbiod_pvt);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    ber_socket_t fd;
    if (left <= 0 || ber_sockbuf_ctrl(sbiod->sbiod_sb, LBER_SB_OPT_GET_FD, &fd) != 1) return false;
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT32_MAX))) > 0;
}

int deadlineSetup(Sockbuf_IO_Desc* sbiod, void* arg) {
    sbiod->sbiod_pvt = arg;
    return 0;
}
int deadlineRemove(Sockbuf_IO_Desc*) { return 0; }
int deadlineCtrl(Sockbuf_IO_Desc* sbiod, int opt, void* arg) { return LBER_SBIOD_CTRL_NEXT(sbiod, opt, arg); }
ber_slen_t deadlineRead(Sockbuf_IO_Desc* sbiod, void* buf, ber_len_t len) {
    for (;;) {
        ber_slen_t n = LBER_SBIOD_READ_NEXT(sbiod, buf, len);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
        if (!waitForSocket(sbiod, POLLIN)) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}
ber_slen_t deadlineWrite(Sockbuf_IO_Desc* sbiod, void* buf, ber_len_t len) {
    for (;;) {
        ber_slen_t n = LBER_SBIOD_WRITE_NEXT(sbiod, buf, len);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
        if (!waitForSocket(sbiod, POLLOUT)) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}
int deadlineClose(Sockbuf_IO_Desc*) { return 0; }
Sockbuf_IO deadlineIO{deadlineSetup, deadlineRemove, deadlineCtrl, deadlineRead, deadlineWrite, deadlineClose};

// Called by the library once the TCP connection stands, before any TLS
// layer is added (that one goes above this at the same level).
int addDeadlineLayer(LDAP*, Sockbuf* sb, LDAPURLDesc*, sockaddr*, ldap_conncb* cb) {
    auto* c = static_cast<Conn*>(cb->lc_arg);
    ber_sockbuf_add_io(sb, &deadlineIO, LBER_SBIOD_LEVEL_TRANSPORT, &c->deadline);
    return 0;
}
void noConnectionLeft(LDAP*, Sockbuf*, ldap_conncb*) {}

// Opens `server` as the settings ask; the error says what failed.
constexpr ber_len_t kMaxDirectoryMessage = 1 << 20;

Result<std::unique_ptr<Conn>> dial(const LDAPSettings& s, const std::string& server, Clock::time_point deadline) {
    // The server's certificate must verify for its host name, whatever
    // ldap.conf says. Set for the library's shared TLS context, which keeps
    // the trust store of ldap.conf and LDAPTLS_CACERT (a context of the
    // connection's own would start without it).
    static std::once_flag once;
    std::call_once(once, [] {
        int demand = LDAP_OPT_X_TLS_DEMAND;
        ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    });
    auto c = std::make_unique<Conn>();
    std::string uri = (s.tls ? "ldaps://" : "ldap://") + server;
    int rc = ldap_initialize(&c->ld, uri.c_str());
    if (rc != LDAP_SUCCESS) return fail(strprintf("%s: %s", uri, ldapError(nullptr, rc)));
    int version = LDAP_VERSION3;
    ldap_set_option(c->ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(c->ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    int deref = LDAP_DEREF_NEVER;
    ldap_set_option(c->ld, LDAP_OPT_DEREF, &deref);
    c->deadline = deadline;
    c->onConnect = ldap_conncb{addDeadlineLayer, noConnectionLeft, c.get()};
    ldap_set_option(c->ld, LDAP_OPT_CONNECT_CB, &c->onConnect);
    if (!armTimeouts(c->ld, deadline)) return fail(strprintf("%s: %s", uri, ldapError(c->ld, LDAP_TIMEOUT)));
    // A TLS handshake cut short by the deadline fails as "Connect error":
    // say what happened.
    auto timedOut = [&](int rc) { return rc != LDAP_SUCCESS && Clock::now() >= deadline ? LDAP_TIMEOUT : rc; };
    rc = timedOut(ldap_connect(c->ld));
    if (rc != LDAP_SUCCESS) return fail(strprintf("%s: %s", uri, ldapError(c->ld, rc)));
    // No message of the directory's is taken past this size (a user's
    // entry with the few attributes asked for is well under a kilobyte);
    // a longer one ends the connection.
    Sockbuf* sb = nullptr;
    ber_len_t maxIncoming = kMaxDirectoryMessage;
    if (ldap_get_option(c->ld, LDAP_OPT_SOCKBUF, &sb) == LDAP_OPT_SUCCESS && sb)
        ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &maxIncoming);
    if (!s.tls && s.startTLS) {
        rc = timedOut(armTimeouts(c->ld, deadline) ? ldap_start_tls_s(c->ld, nullptr, nullptr) : LDAP_TIMEOUT);
        if (rc != LDAP_SUCCESS) return fail(strprintf("%s: StartTLS: %s", uri, ldapError(c->ld, rc)));
    }
    return c;
}

int simpleBind(LDAP* ld, const std::string& dn, std::string_view password, Clock::time_point deadline) {
    if (!armTimeouts(ld, deadline)) return LDAP_TIMEOUT;
    berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
    return ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

// The first value of each attribute that has one.
std::map<std::string, std::string> firstValues(LDAP* ld, LDAPMessage* entry) {
    std::map<std::string, std::string> out;
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld, entry, &ber); a; a = ldap_next_attribute(ld, entry, ber)) {
        berval** vals = ldap_get_values_len(ld, entry, a);
        if (vals && vals[0]) out.emplace(a, std::string(vals[0]->bv_val, vals[0]->bv_len));
        if (vals) ldap_value_free_len(vals);
        ldap_memfree(a);
    }
    if (ber) ber_free(ber, 0);
    return out;
}

std::string replaceAll(std::string_view text, std::string_view what, std::string_view with) {
    std::string out;
    size_t at = 0;
    for (size_t hit; (hit = text.find(what, at)) != std::string_view::npos; at = hit + what.size()) {
        out.append(text.substr(at, hit - at));
        out.append(with);
    }
    out.append(text.substr(at));
    return out;
}

User userFromEntry(const std::map<std::string, std::string>& attrs, std::string_view loginID) {
    auto get = [&](const char* name) {
        auto it = attrs.find(name);
        return it == attrs.end() ? std::string() : it->second;
    };
    User u;
    u.UserID = attrs.contains("sAMAccountName") ? get("sAMAccountName") : std::string(loginID);
    u.Name = get("displayName");
    if (u.Name.empty() && !get("givenName").empty()) u.Name = std::string(trimSpace(get("givenName") + " " + get("sn")));
    u.Email = get("mail");
    u.Permissions.EditDevices = true;
    u.Permissions.EditTemplates = true;
    return u;
}

}  // namespace

std::string escapeLDAPFilter(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '*': out += "\\2a"; break;
            case '(': out += "\\28"; break;
            case ')': out += "\\29"; break;
            case '\\': out += "\\5c"; break;
            case '\0': out += "\\00"; break;
            default: out += c;
        }
    }
    return out;
}

LDAPAuth::LDAPAuth(LDAPSettings s) : s_(std::move(s)) {}

void LDAPAuth::logf(const std::string& line) const {
    if (s_.log) s_.log(line);
    else logLine(line);
}

Status LDAPAuth::Authenticate(std::string_view userID, std::string_view password) {
    // An empty password would make a valid "unauthenticated" bind.
    if (password.empty()) return fail("empty password");

    // The whole call, every server tried included, ends within the timeout:
    // a directory that accepts connections and never answers holds a
    // log-in (and a thread of the directory pool) no longer than that.
    // Connecting to a server gets an equal share of what is left for the
    // servers not yet tried, so that one that never answers leaves time
    // for the next.
    auto deadline = Clock::now() + std::chrono::seconds(s_.timeoutSeconds);
    std::unique_ptr<Conn> conn;
    Error lastErr("no LDAP server configured");
    for (size_t i = 0; i < s_.servers.size(); ++i) {
        auto now = Clock::now();
        auto c = dial(s_, s_.servers[i], now + (deadline - now) / static_cast<int>(s_.servers.size() - i));
        if (c) {
            conn = std::move(*c);
            conn->deadline = deadline;
            break;
        }
        lastErr = c.error();
    }
    if (!conn) {
        logf("LDAP server connection: " + lastErr.message());
        return fail(lastErr);
    }
    LDAP* ld = conn->ld;

    if (int rc = simpleBind(ld, s_.bindUser, s_.bindPassword, deadline); rc != LDAP_SUCCESS) {
        std::string e = ldapError(ld, rc);
        logf(strprintf("LDAP bind for %s: %s", s_.bindUser, e));
        return fail(e);
    }

    std::string filter = replaceAll(s_.searchPattern, "%s", escapeLDAPFilter(userID));
    Message res;
    // Only the attributes read from the entry, and at most two entries: one
    // is the user, a second is one too many, whatever the directory holds.
    const char* wanted[] = {"sAMAccountName", "displayName", "givenName", "sn", "mail", nullptr};
    int rc = !armTimeouts(ld, deadline) ? LDAP_TIMEOUT
                                        : ldap_search_ext_s(ld, s_.searchBaseDN.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                                                            const_cast<char**>(wanted), 0, nullptr, nullptr, nullptr, 2, &res.m);
    if (rc == LDAP_SIZELIMIT_EXCEEDED) rc = LDAP_SUCCESS;  // counted below
    if (rc != LDAP_SUCCESS) {
        std::string e = ldapError(ld, rc);
        logf(strprintf("LDAP search for %s: %s", filter, e));
        return fail(e);
    }
    int count = ldap_count_entries(ld, res.m);
    if (count != 1) {
        logf(strprintf("LDAP search for %s: found %d entries", filter, count));
        return fail("wrong number of entries");
    }
    LDAPMessage* entry = ldap_first_entry(ld, res.m);
    char* dnp = ldap_get_dn(ld, entry);
    std::string dn = dnp ? dnp : "";
    if (dnp) ldap_memfree(dnp);
    auto attrs = firstValues(ld, entry);

    if (rc = simpleBind(ld, dn, password, deadline); rc != LDAP_SUCCESS) {
        std::string e = ldapError(ld, rc);
        logf(strprintf("LDAP bind for %s: %s", dn, e));
        return fail(e);
    }

    User u = userFromEntry(attrs, userID);
    std::lock_guard lock(mu_);
    cache_[std::string(userID)] = u;
    // Sessions and tokens name the user by the record's ID, which differs
    // from the login's when the directory writes it otherwise or the login
    // was by e-mail address: it must find the user as well.
    if (u.UserID != userID) cache_[u.UserID] = u;
    return {};
}

Result<User> LDAPAuth::GetUser(std::string_view userID) {
    std::lock_guard lock(mu_);
    auto it = cache_.find(userID);
    if (it == cache_.end()) return fail(errNotFound);
    return it->second;
}

Result<User> LDAPAuth::GetUserByEmail(std::string_view) { return fail(errNotImplemented); }
Result<std::string> LDAPAuth::NewResetToken(std::string_view) { return fail(errNotImplemented); }
Result<std::string> LDAPAuth::CheckResetToken(std::string_view) { return fail(errNotImplemented); }

}  // namespace tavro

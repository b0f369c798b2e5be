// Sessions, CSRF tokens, bearer tokens, login, logout, the current user and
// the permission wrappers.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/rand.h>

#include "api/internal.hpp"
#include "api/mail.hpp"
#include "api/rest_json.hpp"
#include "common/strings.hpp"
#include "common/time.hpp"
#include "common/workers.hpp"

namespace tavro::api {

// Decides who a request comes from and issues the cookies and tokens that prove it later.
// loginHandler checks a password or reset token, setUserSession then writes the session cookie and
// its matching CSRF cookie, and getBearerToken encodes a token for the same user. On later
// requests authenticated tries the session, then the bearer token, and stores the freshly
// looked-up User in req.context. contextUser reads it there for the permission wrappers and
// handleCurrentUser, which must therefore run inside authenticated; it gives null when no User is
// stored.
const User* contextUser(const net::Request& req) {
    auto it = req.context.find(ctxUser);
    if (it == req.context.end()) return nullptr;
    return std::any_cast<User>(&it->second);
}

// Gives two hex digits for each of the n random bytes, so randomString(32) is 64 characters long.
// It throws when OpenSSL has no randomness to give, rather than return a string that could be
// predicted.
std::string randomString(int n) {
    std::string bytes(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), n) != 1) throw std::runtime_error("randomness disaster");
    return hexEncode(bytes);
}

namespace {

Value permissionsValue(const Permissions& p) {
    Value::Object o;
    o["editUsers"] = p.EditUsers;
    o["editDevices"] = p.EditDevices;
    o["editTemplates"] = p.EditTemplates;
    return Value(std::move(o));
}

std::string sessionCookie(const std::string& value, bool secure) {
    // Expires and Max-Age state the same lifetime, for clients that know only one of them.
    // HttpOnly keeps page scripts from reading the session.
    std::string c = std::string(kSessionName) + "=" + value + "; Path=/; Expires=" + net::httpDate(timeNow().sec + kSessionMaxAge) +
                    "; Max-Age=" + std::to_string(kSessionMaxAge) + "; HttpOnly";
    // Set only for requests that came over TLS: browsers generally refuse a Secure cookie over
    // plain HTTP, and log-in on a listener without a certificate would not last.
    if (secure) c += "; Secure";
    return c + "; SameSite=Strict";
}

std::string csrfCookie(const std::string& token) {
    // Without HttpOnly on purpose: the page's script has to read this token to send it back as
    // X-CSRF-Token.
    return std::string(kCSRFCookieName) + "=" + token + "; Path=/; Max-Age=" + std::to_string(kSessionMaxAge) + "; SameSite=Strict";
}

// The decoded session of the request; an error when missing or invalid.
Result<Value> readSession(const Deps& d, const net::Request& req) {
    auto c = req.cookie(kSessionName);
    if (!c) return fail("http: named cookie not present");
    return d.sessions->decode(kSessionName, *c);
}

void writeJSONLine(net::Response& res, int status, const Value& v) {
    res.status = status;
    res.headers.set("Content-Type", "application/json");
    // A value that cannot be written as JSON becomes the body "null"; the status stays as given.
    res.body = toJSON(v).value_or("null");
    res.body.push_back('\n');
}

}  // namespace

namespace {

// The user's record as the authenticator holds it now: from memory (the
// database, or the directory users seen at log-in), so it needs no thread
// of another pool and never waits on a directory.
boost::asio::awaitable<Result<User>> currentUser(const Deps& d, std::string userID) { co_return d.auth->GetUser(userID); }

// Checks a password off the I/O threads: bcrypt on the worker pool, a
// directory's answer on the directory pool, where a directory that stops
// answering holds only its own threads (its time is bounded by LDAPAuth's
// timeout) and, once they and their queue are full, further log-ins are
// refused at once.
boost::asio::awaitable<Status> verifyPassword(const Deps& d, std::string userID, std::string password) {
    // The check runs on another thread, so the closure owns a reference to the authenticator and
    // copies of both strings.
    auto auth = d.auth;
    // Named: GCC 12 destroys non-trivial temporaries of a co_await expression twice.
    auto verify = [auth, userID, password] { return auth->Authenticate(userID, password); };
    if (!auth->AuthIsExternal()) co_return co_await offload(std::move(verify));
    auto done = co_await offloadDirectory(std::move(verify));
    // An empty done means the directory pool did not take the job. A wrong password arrives as an
    // error inside *done.
    if (done) co_return std::move(*done);
    d.logf("Refusing the login of %q: %d logins are already waiting for the directory", userID, kDirectoryCallLimit);
    // loginHandler answers this with the same 401 as a wrong password; the log line above tells
    // the two apart.
    co_return fail("directory busy");
}

}  // namespace

// The session names the user; who that is now comes from the authenticator,
// as for a bearer token: a deleted user's session stops working and changed
// rights apply at once. (The cookie still carries "p" for older readers.)
boost::asio::awaitable<Result<User>> checkSessionAuth(const Deps& d, const net::Request& req) {
    auto s = readSession(d, req);
    if (!s) co_return fail(Error::wrap("session: " + s.error().message(), s.error()));
    const Value* c = s->find("c");
    const std::string* hdr = req.headers.find("X-CSRF-Token");
    // Another site can make a browser send the cookie but cannot read the token to put it in the
    // header, so both must agree, for GET as well. After logout "c" is null, fails isString and
    // ends the session here. The comparison takes constant time so that its duration does not tell
    // how much of a guess was right.
    if (!c || !c->isString() || !hdr || !constantTimeEqual(c->asString(), *hdr)) co_return fail("incorrect CSRF token");
    const Value* u = s->find("u");
    if (!u || !u->isString() || u->asString().empty()) co_return fail("no userID");
    co_return co_await currentUser(d, u->asString());
}

// Splits the header at any run of whitespace and wants exactly two fields, the first spelled
// "Bearer". "Bearer  abc" passes with its two spaces, while "bearer abc" and "Bearer abc def" are
// refused.
boost::asio::awaitable<Result<User>> checkBearerAuth(const Deps& d, const net::Request& req) {
    std::vector<std::string> fields;
    std::string h = req.headers.get("Authorization");
    size_t i = 0;
    while (i < h.size()) {
        while (i < h.size() && std::isspace(static_cast<unsigned char>(h[i]))) ++i;
        size_t j = i;
        while (j < h.size() && !std::isspace(static_cast<unsigned char>(h[j]))) ++j;
        // j equals i only after trailing whitespace, where the skip above reached the end; no
        // empty field is added for it.
        if (j > i) fields.push_back(h.substr(i, j - i));
        i = j;
    }
    if (fields.size() != 2 || fields[0] != "Bearer") co_return fail("not bearer auth");
    auto v = d.bearer->decode(kBearerName, fields[1]);
    if (!v) co_return fail(Error::wrap("bearer: " + v.error().message(), v.error()));
    const Value* u = v->find("u");
    if (!u || !u->isString() || u->asString().empty()) co_return fail("no userID");
    co_return co_await currentUser(d, u->asString());
}

// Tells only whether the request holds a session with its matching CSRF token, or a bearer token,
// that decodes. It looks up no user, since newAPI uses it to choose the body limit before the body
// is read; authenticated still decides about access.
bool carriesCredential(const Deps& d, const net::Request& req) {
    if (auto s = readSession(d, req)) {
        const Value* c = s->find("c");
        const std::string* hdr = req.headers.find("X-CSRF-Token");
        // A session without the matching header does not end the check; the bearer token below may
        // still count.
        if (c && c->isString() && hdr && constantTimeEqual(c->asString(), *hdr)) return true;
    }
    std::string h = req.headers.get("Authorization");
    if (!h.starts_with("Bearer ")) return false;
    // 7 is the length of "Bearer ", the prefix just tested.
    std::string_view token = std::string_view(h).substr(7);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    return d.bearer->decode(kBearerName, std::string(token)).has_value();
}

net::Handler authenticated(std::shared_ptr<Deps> d, net::Handler next) {
    return [d, next = std::move(next)](net::Request& req, net::Response& res) -> boost::asio::awaitable<void> {
        auto u = co_await checkSessionAuth(*d, req);
        // Retry-After takes whole seconds, so the wait is rounded up and is at least 1: 1200 ms
        // becomes 2, and a wait of zero becomes 1.
        if (!u) u = co_await checkBearerAuth(*d, req);
        // Rounded down, the header would invite a retry that is still too early.
        if (!u) {
            net::writeError(res, 401, "Denied");
            co_return;
        }
        // Stored as a plain User because contextUser casts to exactly that type; any other type
        // would read as no user. It has to be there before next runs.
        req.context[ctxUser] = std::move(*u);
        co_await next(req, res);
    };
}

// Wraps a handler that needs a right. It must sit inside authenticated, since a request without a
// stored user gets the same 401 as a user whom check refuses. The rights come from the User looked
// up for this request, not from "p" in the cookie.
net::Handler requireUserPermission(net::Handler next, std::function<bool(const User&)> check) {
    return [next = std::move(next), check = std::move(check)](net::Request& req, net::Response& res) -> boost::asio::awaitable<void> {
        const User* u = contextUser(req);
        if (!u || !check(*u)) {
            net::writeError(res, 401, "Unauthorized");
            co_return;
        }
        co_await next(req, res);
    };
}

net::Handler requireEditDevicesPermission(net::Handler next) {
    return requireUserPermission(std::move(next), [](const User& u) { return u.Permissions.EditDevices; });
}
net::Handler requireEditTemplatesPermission(net::Handler next) {
    return requireUserPermission(std::move(next), [](const User& u) { return u.Permissions.EditTemplates; });
}
net::Handler requireEditUsersPermission(net::Handler next) {
    return requireUserPermission(std::move(next), [](const User& u) { return u.Permissions.EditUsers; });
}

Status setUserSession(const Deps& d, std::string_view userID, net::Response& res, const net::Request& req) {
    // Looked up first, so an unknown user ID leaves the response without cookies.
    auto user = d.auth->GetUser(userID);
    if (!user) return fail(user.error());
    auto s = readSession(d, req);
    // A session that still decodes is carried on, so its other entries survive; "c", "u" and "p"
    // are overwritten below.
    Value session = s && s->isObject() ? *s : Value::object();
    // Each log-in gets a new token, which goes into the session and the CSRF cookie alike;
    // checkSessionAuth later compares the two by way of the header.
    std::string token = randomString(32);
    session.asObject()["c"] = token;
    session.asObject()["u"] = user->UserID;
    session.asObject()["p"] = permissionsValue(user->Permissions);
    // Added before the encoding below can fail, so a caller that gets an error must delete
    // Set-Cookie, as loginHandler does.
    res.headers.add("Set-Cookie", csrfCookie(token));
    auto enc = d.sessions->encode(kSessionName, session);
    if (!enc) return fail(enc.error());
    res.headers.add("Set-Cookie", sessionCookie(*enc, req.tls));
    return {};
}

Result<std::string> getBearerToken(const Deps& d, std::string_view userID) {
    auto user = d.auth->GetUser(userID);
    if (!user) return fail(user.error());
    Value::Object m;
    m["u"] = user->UserID;
    m["p"] = permissionsValue(user->Permissions);
    // The time of issue in Unix seconds. checkBearerAuth looks only at "u".
    m["w"] = static_cast<int64_t>(timeNow().sec);
    return d.bearer->encode(kBearerName, Value(std::move(m)));
}

net::Handler loginHandler(std::shared_ptr<Deps> d) {
    return [d](net::Request& req, net::Response& res) -> boost::asio::awaitable<void> {
        if (req.method != "POST") {
            d->logf("Bad login request from %s: wrong method %q", req.remoteAddr, req.method);
            net::writeError(res, 405, "Method Not Allowed");
            co_return;
        }
        std::string userID, password, token;
        Status st;
        auto body = parseBodyObject(req.body, "struct { UserID string; Password string; Token string }");
        if (!body) st = fail(body.error());
        else {
            ObjectReader r(*body, "");
            // Each read is skipped once st holds an error, so the first bad field is the one
            // logged.
            if (st) st = r.str("userID", userID);
            if (st) st = r.str("password", password);
            if (st) st = r.str("token", token);
        }
        if (!st) {
            d->logf("Bad login request from %s: %v", req.remoteAddr, st.error());
            net::writeError(res, 400, "Bad Request");
            co_return;
        }
        auto auth = d->auth;
        // A reset token takes precedence: user ID and password are then ignored, the log-in
        // throttle is not asked, and the answer carries a session but no bearer token.
        if (!token.empty()) {
            auto uid = auth->CheckResetToken(token);
            if (!uid) {
                // The token named no user, so the log line shows an empty one.
                d->logf("Bad password reset token for %q from %s", std::string(), req.remoteAddr);
                net::writeError(res, 401, "Denied");
                co_return;
            }
            std::string id = *uid;
            auto s = setUserSession(*d, id, res, req);
            if (!s) {
                // Takes back the CSRF cookie that setUserSession may already have added.
                res.headers.del("Set-Cookie");
                d->logf("Error processing login with reset token for %q from %s: %v", id, req.remoteAddr, s.error());
                net::writeError(res, 500, s.error().message());
                co_return;
            }
            writeJSONLine(res, 200, Value(Value::Object{{"result", "ok"}}));
            co_return;
        }
        // Lowered before the throttle sees it, so "Admin" and "admin" count as one user.
        userID = lowerUserID(userID);
        if (auto wait = d->loginThrottle->begin(userID, req.remoteAddr)) {
            auto secs = std::chrono::ceil<std::chrono::seconds>(*wait).count();
            res.headers.set("Retry-After", std::to_string(std::max<int64_t>(secs, 1)));
            net::writeError(res, 429, "Too Many Requests");
            co_return;
        }
        // Starts as a failure, so an empty user ID skips the password check and is answered like a
        // wrong password.
        Status ok = fail("empty user ID");
        if (!userID.empty()) ok = co_await verifyPassword(*d, userID, password);
        if (!ok) {
            d->logf("Failed login attempt for %q from %s", userID, req.remoteAddr);
            net::writeError(res, 401, "Denied");
            co_return;
        }
        // Reported as soon as the password is accepted, so an error while building the session
        // below does not leave the attempt open.
        d->loginThrottle->succeeded(userID, req.remoteAddr);
        auto s = setUserSession(*d, userID, res, req);
        if (!s) {
            res.headers.del("Set-Cookie");
            d->logf("Error processing login for %q from %s: %v", userID, req.remoteAddr, s.error());
            net::writeError(res, 500, s.error().message());
            co_return;
        }
        auto tok = getBearerToken(*d, userID);
        if (!tok) {
            // Both cookies are set by now; without this the client would be logged in by an answer
            // that says 500.
            res.headers.del("Set-Cookie");
            d->logf("Error processing login for %q from %s: %v", userID, req.remoteAddr, tok.error());
            net::writeError(res, 500, tok.error().message());
            co_return;
        }
        d->logf("Successful login for %q from %s", userID, req.remoteAddr);
        writeJSONLine(res, 200, Value(Value::Object{{"result", "ok"}, {"token", *tok}}));
    };
}

net::Handler logoutHandler(std::shared_ptr<Deps> d) {
    return [d](net::Request& req, net::Response& res) -> boost::asio::awaitable<void> {
        if (req.method != "POST") {
            net::writeError(res, 405, "Method Not Allowed");
            co_return;
        }
        auto s = readSession(*d, req);
        // A client that came with a bearer token has no session to clear and still gets "ok".
        if (s && s->isObject()) {
            // The cookie is replaced rather than removed: the new one decodes, but
            // checkSessionAuth refuses it because "c" is no longer a string.
            s->asObject()["u"] = nullptr;
            s->asObject()["c"] = nullptr;
            if (auto enc = d->sessions->encode(kSessionName, *s)) res.headers.add("Set-Cookie", sessionCookie(*enc, req.tls));
        }
        writeJSONLine(res, 200, Value(Value::Object{{"result", "ok"}}));
        co_return;
    };
}

boost::asio::awaitable<Result<std::string>> hashNewPassword(std::string password) {
    // Lengths are counted in bytes, not characters. The upper bound matters because bcrypt uses
    // only a limited number of leading bytes; a longer password is refused instead of being cut.
    if (password.size() < 10) co_return fail(errPasswordTooShort);
    if (password.size() > kBcryptMaxPassword) co_return fail(Error::wrap(errPasswordTooLong.message(), errBadRequest));
    // A named closure for the reason given in verifyPassword; it owns the password while a worker
    // thread hashes it.
    auto hashFn = [password = std::move(password)] { return bcryptHash(password); };
    co_return co_await offload(std::move(hashFn));
}

ServeFn handleCurrentUser(std::shared_ptr<Deps> d) {
    return [d](net::Request& req) -> boost::asio::awaitable<ServeResult> {
        const User* cu = contextUser(req);
        if (!cu) co_return fail("no user");
        if (req.method == "GET") {
            auto u = d->db->GetUser(cu->UserID);
            if (!u) co_return fail(u.error());
            // The hash must not reach the client, so it is cleared in this copy before the answer
            // is built.
            u->Hash.clear();
            User out = *u;
            co_return reply([out](JsonWriter& w) { writeJSON(w, out); });
        }
        if (req.method == "PUT") {
            auto body = parseBodyObject(req.body, "main.userData");
            if (!body) co_return fail(body.error());
            ObjectReader r(*body, "userData");
            std::string name, email, password;
            if (auto s = r.str("name", name); !s) co_return fail(s.error());
            if (auto s = r.str("email", email); !s) co_return fail(s.error());
            if (auto s = r.str("password", password); !s) co_return fail(s.error());
            if (auto s = checkMailAddress("e-mail address", email); !s) co_return fail(s.error());
            std::string hash;
            // An empty password means no change; the stored hash is then kept.
            if (!password.empty()) {
                auto h = co_await hashNewPassword(std::move(password));
                if (!h) co_return fail(h.error());
                hash = *h;
            }
            User rec;
            // Read after the wait for the hash, so changes stored meanwhile are not overwritten
            // with older data. A user the authenticator knows but the database does not gets a new
            // record with the ID and rights from the request's user.
            if (auto stored = d->db->GetUser(cu->UserID)) rec = *stored;
            else {
                rec.UserID = cu->UserID;
                rec.Permissions = cu->Permissions;
            }
            rec.Name = name;
            rec.Email = email;
            if (!hash.empty()) rec.Hash = hash;
            if (auto s = d->db->SetUser(rec); !s) co_return fail(s.error());
            co_return noValue();
        }
        co_return fail(errNoMethod);
    };
}

}  // namespace tavro::api

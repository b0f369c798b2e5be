// What the route handlers share inside the API module.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/api.hpp"
#include "api/codec.hpp"
#include "api/evaluation_slots.hpp"
#include "api/jsonhandler.hpp"
#include "api/login_throttle.hpp"
#include "common/format.hpp"
#include "common/strings.hpp"
#include "net/http.hpp"
#include "store/bcrypt.hpp"
#include "store/db.hpp"
#include "store/users.hpp"

namespace tavro::api {

// Request-context keys.
enum contextKey : int { ctxUser = 0, ctxDeviceID = 1, ctxDevice = 2 };

inline constexpr const char* kSessionName = "tavro-session";
inline constexpr const char* kCSRFCookieName = "tavro-csrf-token";
inline constexpr const char* kBearerName = "m";
inline constexpr int64_t kSessionMaxAge = 2592000;

struct Deps {
    std::shared_ptr<DB> db;
    std::shared_ptr<Auther> auth;
    StatusSource statuser;
    std::function<void(std::string_view)> logSink;
    std::shared_ptr<SecureCodec> sessions;
    std::shared_ptr<SecureCodec> bearer;
    EmailConfig email;
    TemplateEvaluator evaluateTemplate;
    std::shared_ptr<LoginThrottle> loginThrottle;
    std::shared_ptr<LoginThrottle> forgotThrottle;  // password reset requests
    int maxEvaluations = 4;
    std::size_t maxEvaluationBytes = std::size_t(16) << 20;
    EvaluationSlots evaluations;  // running or waiting

    template <class... A>
    void logf(std::string_view format, const A&... args) const {
        logSink(strprintf(format, args...));
    }
};

// The authenticated user of the request, or nullptr.
const User* contextUser(const net::Request& req);

// The program's version and build time (Unix seconds).
const std::string& programVersion();
int64_t programBuildTime();

// n random bytes as 2n lower-case hex digits; throws "randomness disaster".
std::string randomString(int n);

// The delay of "DEBUG_API_LATENCY" in milliseconds: a decimal integer above
// zero, else 0 (no delay).
int parseLatency(std::string_view text);


// Authentication (auth.cpp).
boost::asio::awaitable<Result<User>> checkSessionAuth(const Deps& d, const net::Request& req);
boost::asio::awaitable<Result<User>> checkBearerAuth(const Deps& d, const net::Request& req);
// Whether the request carries a session (with its CSRF token) or a bearer
// token that this server issued and that has not expired: only the
// credential is checked, not whether its user still exists.
bool carriesCredential(const Deps& d, const net::Request& req);
net::Handler authenticated(std::shared_ptr<Deps> d, net::Handler next);
net::Handler requireUserPermission(net::Handler next, std::function<bool(const User&)> check);
net::Handler requireEditDevicesPermission(net::Handler next);
net::Handler requireEditTemplatesPermission(net::Handler next);
net::Handler requireEditUsersPermission(net::Handler next);
Status setUserSession(const Deps& d, std::string_view userID, net::Response& res, const net::Request& req);
Result<std::string> getBearerToken(const Deps& d, std::string_view userID);
net::Handler loginHandler(std::shared_ptr<Deps> d);
net::Handler logoutHandler(std::shared_ptr<Deps> d);
ServeFn handleCurrentUser(std::shared_ptr<Deps> d);
// The bcrypt hash of a password being set, made on the worker pool:
// errPasswordTooShort under 10 bytes, a bad request (400) over 72, which
// bcrypt would silently cut.
boost::asio::awaitable<Result<std::string>> hashNewPassword(std::string password);
// "/api/v1/forgot": a reset token by mail (mail.cpp).
net::Handler forgotHandler(std::shared_ptr<Deps> d);
// How often reset mails may be asked for, per user and per address.
LoginThrottle::Settings forgotThrottleSettings();

}  // namespace tavro::api

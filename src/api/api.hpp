// The "api" service: the HTTPS listener with the REST API under "/api/v1",
// the GUI files, "/metrics" and the diagnostics pages. Beast and OpenSSL
// stay behind net::Server; this header is cheap to include.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "api/assets.hpp"
#include "common/error.hpp"
#include "common/service.hpp"
#include "common/value.hpp"
#include "net/http.hpp"
#include "store/db.hpp"

namespace tavro {

// SMTP and external-URL settings for password-reset mail.
struct EmailConfig {
    std::string server;
    std::string userID;
    std::string password;
    std::string from;
    std::string url;
};

// The configuration status of a device: no error when its last configuration
// pass succeeded or nothing is recorded.
using StatusSource = std::function<Status(std::string_view deviceID)>;

// The result of a template's dry run against an example device.
struct TemplateEvaluation {
    std::string deviceID;
    Value configuration;                     // after the template was applied
    std::string key;                         // the template's key
    Value rendered;                          // null when rendering failed
    std::vector<std::string> debug;          // written as null when empty
    std::shared_ptr<void> keep;              // held until the answer is written
};
// Picks an example device and applies the template to its polled
// configuration; runs on the user-code pool.
using TemplateEvaluator = std::function<Result<TemplateEvaluation>(const Template& t)>;

struct APIOptions {
    boost::asio::any_io_executor executor;
    std::string listenAddress = ":2525";
    std::string minTLSVersion = "1.2";
    std::shared_ptr<DB> db;
    std::shared_ptr<Auther> auth;  // the database itself, or LDAP
    StatusSource statuser;          // empty: reports nothing for every device
    // HTTPS certificate chain and key as PEM; absent for plain HTTP.
    struct Certificate {
        std::string certPEM;
        std::string keyPEM;
    };
    std::optional<Certificate> certificate;
    // The 96-byte system key: bytes 0-31 authenticate, 32-63 encrypt session
    // cookies and bearer tokens.
    std::string systemKey;
    EmailConfig email;
    // Log sink; empty: the process log.
    std::function<void(std::string_view)> logger;
    // The GUI files; null: the archive appended to the executable when there
    // is one, else the directory "gui/build".
    std::shared_ptr<FileSystem> assets;
    // Origins allowed by the CORS filter (the GUI's development server).
    std::vector<std::string> corsOrigins = {"http://localhost:8080", "http://127.0.0.1:8080"};
    // Larger request bodies are answered 413.
    std::size_t maxBodyBytes = 32u << 20;
    // The bound of the body of a request that carries no session or bearer
    // token of ours (log-in, password reset, the tunnel hold, the system
    // information, static files, anyone not logged in), decided before the
    // body is read: whoever reaches the listener cannot make the server
    // hold more than this per connection. The bodies of all requests
    // together stay within `bodyBudget` (503 past it).
    std::size_t openBodyBytes = 64u << 10;
    std::size_t bodyBudget = 256u << 20;
    // Routes that come with their own modules ("/api/v1/hold"; not
    // registered when empty) or replace a built-in one ("/api/v1/forgot").
    net::Handler forgotHandler;
    net::Handler holdHandler;
    // The template engine's dry run behind the two evaluation routes; they
    // answer 500 while it is empty.
    TemplateEvaluator evaluateTemplate;
    // Evaluations running or waiting for a thread at one time; more are
    // refused. Their answers longer than `maxEvaluationBytes` fail.
    int maxEvaluations = 4;
    std::size_t maxEvaluationBytes = std::size_t(16) << 20;
};

class API : public Service {
public:
    ~API() override;
    boost::asio::awaitable<void> Serve() override;
    void Stop() override;
    std::string String() const override { return "api"; }
    // The bound address, e.g. "[::]:2525".
    std::string address() const;
    uint16_t port() const;

    struct Impl;

private:
    friend Result<std::shared_ptr<API>> newAPI(APIOptions opts);

// The same API's request handler (CORS filter, router and routes) without a
// listener, for driving requests in-process; `executor` is not used.
Result<net::Handler> newAPIHandler(APIOptions opts);
    API() = default;
    std::unique_ptr<Impl> impl_;
};

// Builds the router, binds the listener (a bad address or busy port is
// returned here) and logs "API listening on" with the bound address.
Result<std::shared_ptr<API>> newAPI(APIOptions opts);

// The same API's request handler (CORS filter, router and routes) without a
// listener, for driving requests in-process; `executor` is not used.
Result<net::Handler> newAPIHandler(APIOptions opts);

}  // namespace tavro

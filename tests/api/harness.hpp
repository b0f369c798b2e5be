// Test harness: a self-signed certificate, a blocking HTTPS client and a
// running API service on 127.0.0.1 with an ephemeral port. Beast stays in
// harness.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "selfsigned.hpp"

namespace tavro::testing {


using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HTTPResult {
    int status = 0;
    HeaderList headers;
    std::string body;
    std::string error;  // connection or TLS failure
    std::string header(std::string_view name) const;
    std::vector<std::string> headerValues(std::string_view name) const;
    bool has(std::string_view name) const;
};

struct ClientOptions {
    bool tls = true;
    int maxTLSVersion = 0;  // 0: no limit (below TLS 1.2 the client accepts SHA-1 signatures too)
    std::string sourceAddress;  // a loopback address to connect from; empty: the system's choice
    bool chunked = false;   // send the body chunked
    std::optional<uint64_t> contentLength;  // a Content-Length header to claim
};

HTTPResult httpRequest(uint16_t port, std::string method, std::string target, HeaderList headers = {}, std::string body = {},
                       ClientOptions opts = {});

// Writes each step's text, then reads exactly that step's number of bytes;
// returns everything read (or what was read up to an error).
std::string rawConversation(uint16_t port, bool tls, const std::vector<std::pair<std::string, std::size_t>>& steps);

// Runs an API service on its own io_context threads.
class APIServer {
public:
    explicit APIServer(APIOptions opts, bool tls = true);
    ~APIServer();
    void stop();
    uint16_t port() const { return port_; }
    bool tls() const { return tls_; }
    std::shared_ptr<API> api;
    std::string startError;
    std::vector<std::string> logLines();

    HTTPResult req(std::string method, std::string target, HeaderList headers = {}, std::string body = {}, ClientOptions o = {}) {
        o.tls = tls_;
        return httpRequest(port_, std::move(method), std::move(target), std::move(headers), std::move(body), o);
    }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::shared_ptr<Service> labeled_;
    uint16_t port_ = 0;
    bool tls_;
};

// A 96-byte system key.
std::string testSystemKey();

}  // namespace tavro::testing

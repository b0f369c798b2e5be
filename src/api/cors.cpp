/*
 * Wraps a handler so that browsers on listed origins may call it with credentials. A preflight
 * ends here with 204 and does not reach the wrapped handler; other requests get their headers
 * first and are then passed on, whatever their origin. Origins are compared exactly, header names
 * without regard to case.
 */
#include "api/cors.hpp"

#include <algorithm>

#include "common/utf8.hpp"

namespace tavro::api {

namespace {

const std::vector<std::string> kMethods = {"HEAD", "GET", "POST", "PUT", "DELETE"};
const std::vector<std::string> kHeaders = {"Origin", "Authorization", "X-CSRF-Token", "Content-Type"};

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// True if each comma-separated name is in kHeaders. Blank pieces are skipped, so an empty list
// passes: i = 0 yields one empty piece, then i = 1 ends the loop.
bool headersAllowed(const std::string& list) {
    size_t i = 0;
    while (i <= list.size()) {
        size_t j = list.find(',', i);
        if (j == std::string::npos) j = list.size();
        std::string h = trim(std::string_view(list).substr(i, j - i));
        i = j + 1;
        if (h.empty()) continue;
        if (std::none_of(kHeaders.begin(), kHeaders.end(), [&](auto& a) { return utf8::equalFold(a, h); })) return false;
    }
    return true;
}

}  // namespace

net::Handler corsFilter(std::vector<std::string> origins, net::Handler next) {
    return [origins = std::move(origins), next = std::move(next)](net::Request& req, net::Response& res) -> boost::asio::awaitable<void> {
        std::string origin = req.headers.get("Origin");
        bool allowedOrigin = !origin.empty() && std::find(origins.begin(), origins.end(), origin) != origins.end();
        // OPTIONS without this header is no preflight and goes on to next.
        if (req.method == "OPTIONS" && req.headers.has("Access-Control-Request-Method")) {
            res.headers.add("Vary", "Origin");
            res.headers.add("Vary", "Access-Control-Request-Method");
            res.headers.add("Vary", "Access-Control-Request-Headers");
            std::string method = req.headers.get("Access-Control-Request-Method");
            std::string reqHeaders = req.headers.get("Access-Control-Request-Headers");
            if (allowedOrigin && std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end() &&
                headersAllowed(reqHeaders)) {
                // The origin is echoed because browsers refuse "*" for requests with credentials;
                // Vary keeps caches from serving one origin's answer to another.
                res.headers.set("Access-Control-Allow-Origin", origin);
                res.headers.set("Access-Control-Allow-Methods", method);
                if (!reqHeaders.empty()) res.headers.set("Access-Control-Allow-Headers", reqHeaders);
                res.headers.set("Access-Control-Allow-Credentials", "true");
            }
            // A refused preflight gets 204 too; the absent Allow headers are what makes the
            // browser stop.
            res.status = 204;
            co_return;
        }
        res.headers.add("Vary", "Origin");
        if (allowedOrigin && std::find(kMethods.begin(), kMethods.end(), req.method) != kMethods.end()) {
            res.headers.set("Access-Control-Allow-Origin", origin);
            res.headers.set("Access-Control-Allow-Credentials", "true");
        }
        co_await next(req, res);
    };
}

}  // namespace tavro::api

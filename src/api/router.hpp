// The request router: routes tried in registration order, one-segment path
// variables, method and query matching, 405 when only the method misses,
// groups with their own middleware.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"

namespace tavro::api {

class Router {
public:
    struct Route {
        std::string name;
        std::vector<std::string> methods;  // empty: any method
        std::vector<std::string> segs;     // "{x}" is a variable
        bool prefix = false;               // matches the pattern and everything below it
        std::string queryKey;              // when set, the query parameter must be present
        net::Handler handler;
    };

    // Root middleware: wraps every matched route's handler.
    void use(net::Middleware m) { mw_.push_back(std::move(m)); }
    // pattern: "/api/v1/devices/{deviceID}"; a pattern ending in "/" with
    // prefix=true covers everything below it.
    void handle(std::string name, std::vector<std::string> methods, std::string_view pattern, net::Handler h,
                bool prefix = false, std::string queryKey = {});

    boost::asio::awaitable<void> serve(net::Request& req, net::Response& res) const;

private:
    bool matchPath(const Route& r, const std::vector<std::string_view>& segs, const std::string& path,
                   std::map<std::string, std::string>& vars) const;
    std::vector<Route> routes_;
    std::vector<net::Middleware> mw_;
};

// A set of routes under a common prefix with middleware, outermost first.
struct RouteGroup {
    Router& router;
    std::string prefix;
    std::vector<net::Middleware> middleware;

    void handle(std::string name, std::vector<std::string> methods, std::string_view subpath, net::Handler h,
                std::vector<net::Middleware> extra = {}, std::string queryKey = {});
};

}  // namespace tavro::api

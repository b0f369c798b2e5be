#pragma once

#include <string>
#include <vector>

#include "net/http.hpp"

namespace tavro::api {

// Cross-origin requests from the given origins: credentials allowed, the
// headers "Authorization", "X-CSRF-Token" and "Content-Type", the methods
// HEAD, GET, POST, PUT and DELETE. Preflight requests are answered here;
// requests from other origins pass through unchanged.
net::Handler corsFilter(std::vector<std::string> origins, net::Handler next);

}  // namespace tavro::api

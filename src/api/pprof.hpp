#pragma once

#include <cstdint>
#include <filesystem>

#include "net/http.hpp"

namespace tavro::api {

// Answers "/debug/pprof/" and the pages below it.
net::Handler pprofHandler();
int64_t countFDs();

}  // namespace tavro::api

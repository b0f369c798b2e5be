// Display names of services in log lines: "[statusPoller@0x...]" the first
// time an instance is named, "[statusPoller]" afterwards while it is the only
// instance of its type ever named.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::monitor {

std::string nameOf(std::string_view typeName, const void* instance);

// A uniformly random integer in [lo, hi] (hi >= lo). A plain function: a
// thread_local engine must not live in a coroutine frame.
int64_t randomBetween(int64_t lo, int64_t hi);

}  // namespace tavro::monitor

// Durations in Go's text form: "300ms", "-1.5h", "2h45m", "1h30m0s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tavro {

// Parses a sequence of decimal numbers, each with an optional fraction and a
// unit ("ns", "us", "µs", "ms", "s", "m", "h"), with an optional sign; "0"
// alone is allowed. Errors read like `time: invalid duration "x"`.
Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

// The Go form: "1h30m0s", "1.5s", "500ms", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace tavro

// The process log: standard output, each line prefixed with the local date and
// time as "YYYY/MM/DD HH:MM:SS ", whole lines never interleaved between threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/format.hpp"

namespace tavro {

// Writes one message (a newline is added when missing).
void logLine(std::string_view message);

template <class... A>
void logf(std::string_view format, const A&... args) {
    logLine(strprintf(format, args...));
}

// Redirects the log (for tests); an empty function restores standard output.
void setLogSink(std::function<void(std::string_view line)> sink);

// "YYYY/MM/DD HH:MM:SS " for the current local time.
std::string logPrefix();

}  // namespace tavro

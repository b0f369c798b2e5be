/*
 * Builds one complete line in memory, from timestamp, message and newline, then hands it under a
 * single mutex either to an installed sink or to standard output.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tavro {
namespace {
std::mutex& logMutex() {
    static std::mutex mu;
    return mu;
}
std::function<void(std::string_view)>& sinkRef() {
    static std::function<void(std::string_view)> sink;
    return sink;
}
}  // namespace

std::string logPrefix() {
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    char buf[32];
    size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tmv);
    return std::string(buf, n);
}

void logLine(std::string_view message) {
    std::string line = logPrefix();
    line.append(message);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::lock_guard lock(logMutex());
    // The sink runs with the mutex held, so it must not log or replace the sink itself.
    if (auto& sink = sinkRef()) {
        sink(line);
        return;
    }
    const char* p = line.data();
    size_t left = line.size();
    // write may accept only part of the line; holding the mutex until the rest is out keeps other
    // threads' lines from landing in the middle.
    while (left > 0) {
        ssize_t w = ::write(STDOUT_FILENO, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
}

void setLogSink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(logMutex());
    sinkRef() = std::move(sink);
}

}  // namespace tavro

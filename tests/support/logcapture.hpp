// The process log of a test, captured while the object lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace tavro::testing {

struct LogCapture {
    std::mutex mu;
    std::vector<std::string> lines;  // as written: date, time and message, with the newline
    LogCapture() {
        setLogSink([this](std::string_view l) {
            std::lock_guard g(mu);
            lines.emplace_back(l);
        });
    }
    ~LogCapture() { setLogSink({}); }
    // The number of lines that contain `needle`.
    int count(std::string_view needle) {
        std::lock_guard g(mu);
        int n = 0;
        for (auto& l : lines) n += l.find(needle) != std::string::npos;
        return n;
    }
    std::string all() {
        std::lock_guard g(mu);
        std::string s;
        for (auto& l : lines) s += l + "\n";
        return s;
    }
    // The messages logged so far, without date, time and newline; the
    // capture starts afresh.
    std::vector<std::string> takeMessages() {
        std::lock_guard g(mu);
        std::vector<std::string> out;
        for (auto& l : lines) {
            std::string_view m(l);
            m.remove_prefix(std::min(m.size(), logPrefix().size()));
            while (m.ends_with('\n')) m.remove_suffix(1);
            out.emplace_back(m);
        }
        lines.clear();
        return out;
    }
};

}  // namespace tavro::testing

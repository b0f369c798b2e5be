// What a template script prints, as lines of the process log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/records.hpp"

namespace tavro::configpoll {

// One log line per print() call, marked as the output of its template and
// with its text escaped as %q escapes it, so that a script can neither write
// a line that looks like one of the server's own nor break one in two. A run
// logs at most kMaxLines lines and kMaxBytes bytes of text (before
// escaping); what is left out is counted and reported in one line when the
// run ends (when this goes).
class ScriptOutput {
public:
    static constexpr int kMaxLines = 100;
    static constexpr size_t kMaxBytes = size_t(64) << 10;

    explicit ScriptOutput(const Template& t);
    ~ScriptOutput();
    ScriptOutput(const ScriptOutput&) = delete;
    ScriptOutput& operator=(const ScriptOutput&) = delete;

    void print(std::string_view text);

private:
    std::string prefix_;  // `Script output (template 12 "label"): `
    int lines_ = 0;
    size_t bytes_ = 0;
    int64_t droppedLines_ = 0;
    int64_t droppedBytes_ = 0;
};

}  // namespace tavro::configpoll

/*
 * Writes each accepted print to the log behind the template's prefix; once either limit is
 * reached, prints are only counted, for the destructor's closing line.
 */
#include "configpoll/scriptoutput.hpp"

#include <algorithm>

#include "common/budget.hpp"
#include "common/format.hpp"
#include "common/log.hpp"

namespace tavro::configpoll {

ScriptOutput::ScriptOutput(const Template& t)
    : prefix_(strprintf("Script output (template %d %s): ", t.ID, quoteShort(t.Label))) {}

ScriptOutput::~ScriptOutput() {
    if (droppedLines_ == 0) return;
    logLine(prefix_ + strprintf("print calls not logged: %d (%s)", droppedLines_, byteSize(droppedBytes_)));
}

void ScriptOutput::print(std::string_view text) {
    if (lines_ >= kMaxLines || bytes_ >= kMaxBytes) {
        ++droppedLines_;
        droppedBytes_ += int64_t(text.size());
        return;
    }
    // Never zero here: with 65,000 bytes logged, a 1,000-byte text gets 536 and fills the budget,
    // so later calls are dropped.
    size_t room = kMaxBytes - bytes_;
    ++lines_;
    bytes_ += std::min(text.size(), room);
    // A text longer than the room left is cut there and says its length.
    logLine(prefix_ + quoteShort(text, room));
}

}  // namespace tavro::configpoll

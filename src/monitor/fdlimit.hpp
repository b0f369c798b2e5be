// The open-file limit: every monitored device keeps an event connection
// open and may keep idle status connections, so a large fleet needs more
// descriptors than the usual soft limit.
#pragma once

#include <cstdint>

#include "common/error.hpp"

namespace tavro::monitor {

// Descriptors that `devices` devices may need at once: the event long-poll,
// up to two pooled status connections each, and a reserve for listeners,
// files and API clients.
uint64_t openFilesNeeded(int64_t devices);

// Raises the soft limit on open files to the hard limit; the new soft limit.
Result<uint64_t> raiseOpenFileLimit();

// Raises the limit and logs the figure when it is still below what
// `devices` devices need. Returns the limit in force.
uint64_t ensureOpenFileLimit(int64_t devices);

}  // namespace tavro::monitor

/*
 * Lifts the process's soft descriptor limit as far as the hard limit allows and logs a shortfall
 * against the estimated need of the fleet. A failed raise is logged too, and the caller then gets
 * the limit read afresh.
 */
#include "monitor/fdlimit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "common/format.hpp"
#include "common/log.hpp"

namespace tavro::monitor {

uint64_t openFilesNeeded(int64_t devices) {
    // A negative count would become a huge unsigned number in the cast; taken as 0 it leaves the
    // reserve of 256, while 1000 devices give 3256.
    if (devices < 0) devices = 0;
    return static_cast<uint64_t>(devices) * 3 + 256;
}

Result<uint64_t> raiseOpenFileLimit() {
    struct rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return fail(strprintf("getrlimit: %s", std::strerror(errno)));
    if (rl.rlim_cur < rl.rlim_max) {
        struct rlimit want = rl;
        want.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &want) != 0) return fail(strprintf("setrlimit: %s", std::strerror(errno)));
        rl = want;
    }
    return static_cast<uint64_t>(rl.rlim_cur);
}

uint64_t ensureOpenFileLimit(int64_t devices) {
    auto lim = raiseOpenFileLimit();
    if (!lim) {
        logf("Raising the open file limit: %v", lim.error());
        struct rlimit rl {};
        getrlimit(RLIMIT_NOFILE, &rl);
        return static_cast<uint64_t>(rl.rlim_cur);
    }
    uint64_t need = openFilesNeeded(devices);
    if (*lim < need) logf("Open file limit is %d, below the %d that %d devices need", *lim, need, devices);
    return *lim;
}

}  // namespace tavro::monitor

// The open-file limit helper.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "monitor/fdlimit.hpp"
#include "testutil.hpp"

using namespace tavro::monitor;

// Lowers the soft open-file limit to 64, then checks that the helper raises it to the hard limit
// and logs only when even that is too low for the fleet.
TEST(OpenFileLimit, RaisedToHardLimitAndReportedWhenShort) {
    struct rlimit orig {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &orig), 0);
    if (orig.rlim_max < 64) GTEST_SKIP() << "hard limit too small to test";
    struct rlimit low = orig;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

    tavro::testing::LogCapture log;
    uint64_t hard = orig.rlim_max;
    // Enough for a few devices: raised silently.
    EXPECT_EQ(ensureOpenFileLimit(10), hard);
    struct rlimit now {};
    getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, orig.rlim_max);
    EXPECT_EQ(log.count("Open file limit"), 0);

    // A fleet bigger than the hard limit allows: the figure is logged.
    int64_t devices = hard == RLIM_INFINITY ? 0 : static_cast<int64_t>(hard / 3 + 1000);
    // A hard limit of 4096 gives 4096 / 3 + 1000 = 2365 devices; an unlimited one gives 0, as no
    // fleet could exceed it.
    if (devices > 0) {
        ensureOpenFileLimit(devices);
        EXPECT_EQ(log.count(tavro::strprintf("Open file limit is %d, below the %d that %d devices need", hard,
                                             openFilesNeeded(devices), devices)),
                  1)
            << log.all();
    }
    // The limit belongs to the process, so later tests would inherit it.
    setrlimit(RLIMIT_NOFILE, &orig);
}

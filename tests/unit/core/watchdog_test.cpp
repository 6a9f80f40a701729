/*
 * Checks when the watchdog device is opened and fed, using the simulated board's counters in place
 * of hardware. Most tests drive a watchdog_device of their own through keepalive(); the last one
 * goes through the process-wide function, which takes its switch from the configuration.
 */
#include <gtest/gtest.h>

#include "core/config_records.h"
#include "core/watchdog.h"
#include "platform/sim/sim_board.h"

namespace {

struct counts {
    long opens, feeds;
};

// The counters run on across tests, so each test takes a reading first and compares differences.
counts now() { return {board().watchdog().opens(), board().watchdog().feeds()}; }

// Puts the option back after the test, since the configuration is shared by the process.
class WatchdogSwitch : public ::testing::Test {
protected:
    void SetUp() override { saved_ = config_system().watchdog_enable; }
    void TearDown() override { config_system().watchdog_enable = saved_; }
    uint32_t saved_ = 1;
};

}  // namespace

TEST(Watchdog, SwitchedOffNeverOpensTheDevice) {
    watchdog_device wd(board());
    counts before = now();
    for (int i = 0; i < 3; ++i) wd.keepalive(false);
    EXPECT_FALSE(wd.is_open());
    EXPECT_EQ(now().opens, before.opens);
    EXPECT_EQ(now().feeds, before.feeds);
}

TEST(Watchdog, FirstCallOpensAndSetsTimeoutThenEveryCallFeeds) {
    watchdog_device wd(board());
    counts before = now();
    wd.keepalive(true);
    EXPECT_TRUE(wd.is_open());
    EXPECT_EQ(board().watchdog().timeout(), 30);
    wd.keepalive(true);
    wd.keepalive(true);
    EXPECT_EQ(now().opens, before.opens + 1);
    EXPECT_EQ(now().feeds, before.feeds + 3);
}

TEST(Watchdog, MissingDeviceIsReportedOnceAndNeverRetried) {
    watchdog_device wd(board(), "/dev/no_such_watchdog");
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) wd.keepalive(true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open watchdog failed.\n");
    EXPECT_FALSE(wd.is_open());
}

TEST_F(WatchdogSwitch, ProcessWatchdogFollowsTheOption) {
    config_system().watchdog_enable = 0;
    counts before = now();
    watchdog_keepalive();
    watchdog_keepalive();
    EXPECT_EQ(now().opens, before.opens);
    EXPECT_EQ(now().feeds, before.feeds);

    config_system().watchdog_enable = 1;
    watchdog_keepalive();
    watchdog_keepalive();
    EXPECT_EQ(now().feeds, before.feeds + 2);
    // The process-wide device may have been opened by an earlier caller and stays open, so one new
    // open is the upper limit, not a certainty.
    EXPECT_LE(now().opens, before.opens + 1);
}

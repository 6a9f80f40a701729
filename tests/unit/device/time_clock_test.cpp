/*
 * Checks that a zone setting reaches the TZ variable and local time within the same process, and
 * that starting the clock issues its two commands in order.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "core/config_records.h"
#include "device/time_clock.h"
#include "platform/command_runner.h"

TEST(TimeZone, HoursEastOfUtcTakeEffectAtOnce) {
    const char* old = getenv("TZ");
    std::string saved = old ? old : "";
    // POSIX TZ strings count hours west, so the sign is turned round: zone -5 becomes UTC+5:00,
    // and midnight UTC is 19:00 on the day before.
    struct {
        int zone;
        const char* tz;
        int hour;  // local hour of 1970-01-02 00:00 UTC
    } cases[] = {{8, "UTC-8:00", 8}, {0, "UTC-0:00", 0}, {-5, "UTC+5:00", 19}, {12, "UTC-12:00", 12}};
    int saved_zone = config_system().time_zone;
    for (const auto& c : cases) {
        config_system().time_zone = c.zone;
        apply_time_zone();
        EXPECT_STREQ(getenv("TZ"), c.tz);
        time_t t = 86400;
        struct tm tm;
        ASSERT_NE(localtime_r(&t, &tm), nullptr);
        EXPECT_EQ(tm.tm_hour, c.hour) << c.tz;
    }
    config_system().time_zone = saved_zone;
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // The C library takes up the restored variable only here.
    tzset();
}

TEST(SystemClock, SetsTheFixedDateThenReadsTheHardwareClock) {
    scoped_recording_runner rec;
    testing::internal::CaptureStdout();
    init_system_clock();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "date -s 2022.03.22-22:22:22\n");
    EXPECT_EQ(rec->lines(), (std::vector<std::string>{"date -s 2022.03.22-22:22:22", "hwclock -s --utc"}));
}

#include "device/time_clock.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "core/config_records.h"
#include "platform/command_runner.h"

void apply_time_zone() {
    // POSIX TZ counts hours west of UTC: a zone of +8 is "UTC-8:00".
    int zone = config_system().time_zone;
    std::string tz = "UTC";
    tz += zone >= 0 ? "-" + std::to_string(zone) : "+" + std::to_string(-static_cast<long>(zone));
    tz += ":00";
    setenv("TZ", tz.c_str(), 1);
    // Later local-time conversions must see the new zone.
    tzset();
}

int init_system_clock() {
    const char* set_date = "date -s 2022.03.22-22:22:22";
    puts(set_date);
    auto runner = commands();
    runner->run(set_date);
    return runner->run("hwclock -s --utc");
}

void set_system_date(const broken_down_time& t) {
    if (t.year <= 2017) return;
    char line[96];
    snprintf(line, sizeof line, "date -s %04d.%02d.%02d-%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
             t.second);
    puts(line);
    commands()->run(line);
}

void set_clock_and_rtc(int64_t unix_seconds) {
    // localtime_r: other threads convert times at the same moment.
    time_t t = static_cast<time_t>(unix_seconds);
    struct tm local;
    if (localtime_r(&t, &local)) {
        broken_down_time b;
        b.year = local.tm_year + 1900;
        b.month = local.tm_mon + 1;
        b.day = local.tm_mday;
        b.hour = local.tm_hour;
        b.minute = local.tm_min;
        b.second = local.tm_sec;
        set_system_date(b);
    }
    commands()->run("hwclock -w --utc");
}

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

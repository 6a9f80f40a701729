// Time zone, system clock and ntpd.
#pragma once
#include <cstdint>

void apply_time_zone();
int init_system_clock();
int restart_ntpd();
// Sets the system clock (not for a time in 2017 or earlier) and then the
// hardware clock from the Unix time.
void set_clock_and_rtc(int64_t unix_seconds);

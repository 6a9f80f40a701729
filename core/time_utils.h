// Start time, running time and local time texts, wall-clock readings.
#pragma once
#include <cstdint>
#include <string>
#include <time.h>

int64_t record_start_time();
int32_t start_time();
int32_t uptime_seconds();
// Running time as "%04d-%02d-%02d %02d:%02d:%02d" (years, months, days of a
// span counted on the calendar of 1970).
std::string uptime_text();
std::string local_time_text();
// The same for a given moment (the OSD clock renders the second it checked).
std::string local_time_text(time_t at);
// Local hour * 60 + minute, or -1 while the clock is not plausible.
int minute_of_day();
// The same for a given moment (tests; the clock check of the timer).
int minute_of_day(time_t at);
std::string uptime_text(time_t now);
int64_t now_ms();
int64_t now_us();
int set_cloexec(int fd);

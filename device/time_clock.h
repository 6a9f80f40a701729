// Time zone, system clock and ntpd.
#pragma once
#include <cstdint>
#include <string>

void apply_time_zone();
int init_system_clock();

// When NTP is on: stops every running ntpd, then starts one on `ntp_server`
// (a host name or an IPv4 address; otherwise none is started).
int restart_ntpd();
// Stops the listed ntpd processes (only processes named "ntpd", never pid 1).
void kill_ntpd();
// Directory holding <pid>/comm, "/proc" unless a test points it elsewhere.
void set_ntpd_proc_root(const std::string& root);
// A host name or dotted IPv4 address: letters, digits, '.' and '-', not
// beginning with '-'.
bool ntp_server_acceptable(const std::string& server);

struct broken_down_time {
    int32_t year = 0;  // e.g. 2024
    int32_t month = 0;  // 1..12
    int32_t day = 0, hour = 0, minute = 0, second = 0;
};
// Nothing for 2017 and earlier; otherwise "date -s YYYY.MM.DD-hh:mm:ss".
void set_system_date(const broken_down_time& t);
// The system clock to a Unix time (as local time), then the hardware clock.
void set_clock_and_rtc(int64_t unix_seconds);

// Time zone, system clock and ntpd.
#pragma once

void apply_time_zone();
int init_system_clock();
int restart_ntpd();

// Wi-Fi as access point or station, and the "route_check" thread that
// supervises the station: it scans, notices an association and gives wlan0
// the address of the matching profile.
#pragma once
#include <functional>
#include <string>

class dhcp_lease_monitor;

void start_wifi_ap();
void start_wifi_station();
// True when the station is associated with a non-empty SSID; acts on a new
// SSID, or on any while a check is pending after a start.
bool wifi_station_check();
void on_wifi_associated(const std::string& ssid, dhcp_lease_monitor& monitor);
void on_wifi_associated(const std::string& ssid);

// The SSID last acted on, the pending flag and the cycle counter.
std::string handled_ssid();
bool wifi_check_pending();
int route_check_counter();
// Back to the state at start (tests).
void reset_wifi_station_state();

// One round of "route_check" after its first second: scan, wait, results,
// check, then the short or long wait. False when a wait was cut short by
// stop_route_check.
bool route_check_cycle();
// Replaces the thread's waits (seconds); a waiter returning false ends the
// thread. Null restores the real one.
void set_route_check_waiter(std::function<bool(unsigned)> waiter);
// Ends and joins the thread (the appliance never does; tests do), so the
// next station start begins a new one.
void stop_route_check();
bool route_check_running();

// What the rest of the program asks of the Wi-Fi code (station supervision
// and files in wifi_station.h and wifi_files.h, wpa_cli in wpa_cli.h).
#pragma once
#include <string>

// Starts the access point or the station (and, once, its "route_check"
// thread) when Wi-Fi is on; 0.
int start_wifi();
// True when the station is associated; its SSID, as wpa_cli prints it, into
// `ssid`.
bool wifi_connected_ssid(std::string& ssid);

// The station's state for the status document (wpa_cli); outputs whose
// value cannot be read keep what they held.
void wifi_status(std::string& state, std::string& ssid, std::string& ip, std::string& freq, std::string& level,
                 std::string& generation, std::string& ieee80211ac);
// The "<wifi>" document of the last scan.
std::string write_wifi_scan_xml();
// The route check's next rounds use the short wait again.
void reset_route_check_counter();

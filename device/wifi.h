#pragma once
#include <string>

int start_wifi();
// True when the station is associated; its SSID into `ssid`.
bool wifi_connected_ssid(std::string& ssid);

// The station's state for the status document (wpa_cli); outputs whose
// value cannot be read keep what they held.
void wifi_status(std::string& state, std::string& ssid, std::string& ip, std::string& freq, std::string& level,
                 std::string& generation, std::string& ieee80211ac);
// The "<wifi>" document of the last scan.
std::string write_wifi_scan_xml();
// The route check's next rounds use the short wait again.
void reset_route_check_counter();

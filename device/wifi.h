#pragma once

#include <string>

int start_wifi();
// True when the station is associated; its SSID into `ssid`.
bool wifi_connected_ssid(std::string& ssid);

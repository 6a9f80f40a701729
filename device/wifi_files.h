// The Wi-Fi daemons' configuration files: the station file of
// wpa_supplicant and hostapd.conf filled from the access point's template.
#pragma once
#include <cstddef>
#include <string>

struct system_config;

// "/tmpbox/" unless a test points it elsewhere.
std::string wifi_file_directory();
void set_wifi_file_directory(const std::string& dir);

// The station file for the three profiles. Profiles wpa_supplicant would
// refuse are left out with a printed line that names the profile.
std::string wifi_station_file_text(const system_config& s);
// The template with its four placeholders filled from the access point's
// settings (each value cut at its first CR or LF).
std::string fill_hostapd_template(const std::string& text, const system_config& s);
bool has_hostapd_placeholder(const std::string& text);
// hostapd.conf filled from a pristine template: a file holding placeholders
// is kept as "hostapd.conf.template" first, and later fills start from it.
void write_hostapd_conf();
// Replaces the file by one of mode 0600 (a temporary file renamed over it);
// prints "open file %s failed" and returns false when it cannot be written.
bool write_private_file(const std::string& path, const std::string& text);
// UTF-8 as wpa_supplicant takes an SSID: well-formed sequences of up to six
// bytes, overlong forms included.
bool is_valid_utf8(const char* bytes, size_t length);

// The Wi-Fi station as wpa_supplicant's control tool reports it: its state,
// the networks in range, and the store of the newest scan documents.
#pragma once
#include <string>
#include <vector>

// Wi-Fi on: the device is present and `wifi_enable` is set.
bool wifi_on();
// The configured Wi-Fi interface ("wlan0").
std::string wifi_interface_name();

// The rest of the line after the first occurrence of `key`; `value` is left
// alone (and false returned) when the key or the line end after it is
// missing.
bool wpa_cli_value(const std::string& output, const std::string& key, std::string& value);
// Decodes wpa_cli's escapes; an SSID that decodes to nothing becomes
// "Hidden Network".
void unescape_ssid(std::string& ssid);
// Six two-digit hexadecimal numbers separated by ':'.
bool is_bssid_text(const std::string& text);

void wifi_scan();
void wifi_scan_results();
// The "<wifi>" document of one scan-results output; false when the output
// holds no line end (nothing to store).
bool build_wifi_scan_xml(const std::string& output, std::string& document);
void publish_wifi_scan_xml(const std::string& document);
// The stored documents, newest first (a copy).
std::vector<std::string> wifi_scan_documents();
// Tests start from an empty store.
void clear_wifi_scan_store();

// The `mac` setting read as six bytes: two hexadecimal digits per byte with
// any one separator the settings store accepts ("/", ":", "-" or a blank).
#pragma once
#include <cstdint>
#include <string>

// False (and six zero bytes) when the text is not such a MAC address.
bool parse_mac_bytes(const std::string& text, uint8_t out[6]);
// The twelve hexadecimal digits in lower case; twelve zeros when unreadable.
std::string mac_hex_digits(const std::string& text);

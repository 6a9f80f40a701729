/*
 * Converts a MAC address between text and bytes. parse_mac_bytes works in a scratch array, so its
 * caller gets either all six bytes or six zeros; mac_hex_digits relies on those zeros.
 */
#include "api/mac_bytes.h"

#include <cstring>

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_separator(char c) { return c == '/' || c == ':' || c == '-' || c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

}  // namespace

bool parse_mac_bytes(const std::string& text, uint8_t out[6]) {
    std::memset(out, 0, 6);
    if (text.size() != 17) return false;
    uint8_t bytes[6];
    // Byte i has its digits at 3i and 3i + 1 and a separator at 3i + 2, except the last, which
    // ends the 17 characters. "a7" gives 10 * 16 + 7 = 167.
    for (int i = 0; i < 6; ++i) {
        int hi = hex_value(text[i * 3]);
        int lo = hex_value(text[i * 3 + 1]);
        if (hi < 0 || lo < 0) return false;
        if (i < 5 && !is_separator(text[i * 3 + 2])) return false;
        bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    std::memcpy(out, bytes, 6);
    return true;
}

std::string mac_hex_digits(const std::string& text) {
    uint8_t b[6];
    parse_mac_bytes(text, b);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t v : b) {
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    return out;
}

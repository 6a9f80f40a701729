// Text helpers of the RTSP request handlers.
#pragma once
#include <string>
#include <vector>

// For the first line that holds `key` anywhere, compared without case (so
// header names match as RTSP means them): the rest of the line after the key
// becomes `value` when it is not empty. False when no line holds it.
bool find_line_value(const std::vector<std::string>& lines, const std::string& key,
                     std::string& value);
// Decimal text of a non-negative pseudo-random number.
std::string make_session_id();
// True when the text holds a byte that must not reach a reply header
// (below 0x20, or 0x7F).
bool has_control_bytes(const std::string& text);
// Reads "<key>a-b" or "<key>a" (meaning a, a + 1) out of a Transport value;
// both numbers must lie in [low, high]. False when the key is missing or the
// numbers are malformed or out of range.
bool parse_number_pair(const std::string& transport, const std::string& key, int low, int high,
                       int& first, int& second);
// "METHOD SP URL SP RTSP/1.0" with a URL free of blanks, control bytes and DEL.
bool rtsp_request_line_ok(const std::string& line);

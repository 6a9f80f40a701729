// Rules for the text settings the web API stores. Texts end up in the
// settings files (one setting a line), in SDP announcements and in command
// lines, so no stored text may carry a control byte, and each has a length
// limit.
#pragma once
#include <cstddef>
#include <string>

// Limits of the kinds of text settings.
constexpr size_t web_uri_path_limit = 127;  // a stream path on this server ("/0.ts")
constexpr size_t web_url_limit = 1023;      // a URL of another server (publish targets)
constexpr size_t web_name_limit = 127;      // names, ids and passwords
constexpr size_t web_host_limit = 253;      // a host name (DNS limit) or a dotted address
constexpr size_t web_srt_key_limit = 32;    // SRT pass phrase
constexpr size_t web_osd_text_limit = 255;  // an OSD area's text

// True when the text holds no byte below 0x20 and no 0x7F and is at most
// `limit` bytes long.
bool web_text_acceptable(const std::string& text, size_t limit);

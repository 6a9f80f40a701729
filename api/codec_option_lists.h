// The codec, picture-format and profile option lists of the output settings
// page: fixed lists, written into the "/get_output" document.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>

// Both codec elements with their format and profile lists, CR LF line ends.
void write_codec_profile_lists(std::ostream& out);
// One profile entry by identifier: its name, " (Default)" appended for the
// list's default.
void write_profile_item(std::ostream& out, uint32_t profile, bool is_default);
// "<profile[ default=\"1\"] val=\"id\">name</profile>\r\n"
void write_profile_element(std::ostream& out, const std::string& name, uint32_t profile, bool is_default);

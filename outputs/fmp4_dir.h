// Directory of the HLS fragmented-MP4 output's files.
#pragma once
#include <string>

// "/tmpbox/fmp4/" unless replaced (tests use a temporary directory); always
// ends in "/".
std::string fmp4_dir();
void set_fmp4_dir(const std::string& dir);
// True when `path` names a file directly inside fmp4_dir(): no "..", no
// further directory, a non-empty name.
bool fmp4_path_allowed(const std::string& path);

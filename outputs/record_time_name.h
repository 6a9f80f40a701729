// Local time as a file name stamp.
#pragma once
#include <string>

// "%04d%02d%02d_%02d%02d%02d" of the local time now (e.g. 20240131_235959).
std::string record_time_name();

// Whole-file reading and writing of h264tool.
#pragma once
#include <cstdint>
#include <vector>

// False when the file cannot be read or is larger than the library counts.
bool read_whole_file(const char* path, std::vector<uint8_t>& out);
bool write_whole_file(const char* path, const std::vector<uint8_t>& data);

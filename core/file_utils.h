// Whole-file reading and writing, lines, the program's directory, eth0's
// DHCP address.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The whole file; empty when it cannot be opened.
std::string read_file(const std::string& path);
// Creates or truncates the file and writes `text`; prints
// "open file %s failed" when it cannot be opened. False on any failure.
bool write_file(const std::string& path, const std::string& text);
void split_text_lines(const char* text, uint32_t length, std::vector<std::string>& lines);
std::string eth0_dhcp_address();
std::string eth0_dhcp_gateway();
// Directory of the running program with its trailing "/".
std::string program_directory();

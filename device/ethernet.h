// Wired network: start-up set-up and interface facts.
#pragma once
#include <string>

void start_network();
// Six bytes as "AA:BB:CC:DD:EE:FF".
std::string mac_to_string(const unsigned char mac[6]);
// The interface's hardware address as mac_to_string text into `out`; 1, or 0
// (with a message, `out` unchanged) when it cannot be read.
int get_interface_mac_text(const char* interface_name, std::string& out);

// Facts about the board's interfaces that the factory defaults need: the
// hardware addresses and whether the 4G modem is there.
#pragma once
#include <string>

// Six bytes as "AA:BB:CC:DD:EE:FF".
std::string mac_to_string(const unsigned char mac[6]);
// The interface's six-byte hardware address (SIOCGIFHWADDR); false, with the
// "Get Local MAC Fail!" message, when it cannot be read.
bool read_interface_mac(const char* interface_name, unsigned char mac[6]);
// The interface's hardware address as mac_to_string text into `out`; 1, or 0
// (with a message, `out` unchanged) when it cannot be read.
int get_interface_mac_text(const char* interface_name, std::string& out);
// 1 when the modem's port /dev/ttyUSB0 can be opened for reading and writing.
int modem_present();

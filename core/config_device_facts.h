// Facts of the unit that the factory defaults depend on. On the appliance
// they come from the hardware (chip identifier, the wlan0 interface, the
// modem's serial port); a PC build takes them from the simulated board
// (platform/sim/board_facts.h) instead of the host's own interfaces.
#pragma once
#include <string>

// The per-device hardware identifier; false when it cannot be read.
bool read_device_identifier(std::string& id);
// wlan0's MAC text into `mac` and 1, or 0 (and `mac` unchanged) without wlan0.
int probe_wifi_mac(std::string& mac);
// 1 when the 4G modem is present.
int probe_modem();

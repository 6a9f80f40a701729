// Facts of the simulated unit that the appliance would find in its hardware:
// the per-device identifier, the Wi-Fi interface wlan0 with its MAC, and the
// 4G modem. A PC build reads these instead of the host's own interfaces and
// serial ports, so the configuration defaults do not depend on the host.
//
// The default is stable: identifier "SIMBOARD-0001", no wlan0, no modem.
// A program run may override it through the environment variable
// ENCODERD_SIM_FACTS, a comma-separated list of
//   id=<text>        identifier (id= alone: the unit has none)
//   wlan0=<MAC>      wlan0 exists with that MAC text
//   modem=1          the modem's port exists
// Tests set the facts directly with set_board_facts.
#pragma once
#include <string>

struct board_facts {
    std::string device_id = "SIMBOARD-0001";  // empty: no readable identifier
    bool wlan0_present = false;
    std::string wlan0_mac = "02:00:00:00:00:01";
    bool modem_present = false;
};

// The current facts (a copy).
board_facts get_board_facts();
void set_board_facts(const board_facts& facts);

// Parses the ENCODERD_SIM_FACTS form into `facts` (fields not named keep
// their value); false on an unknown or malformed item.
bool parse_board_facts(const std::string& text, board_facts& facts);

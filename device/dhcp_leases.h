#pragma once
#include <string>

// The addresses that DHCP gave to the interfaces.
class dhcp_lease_monitor {
public:
    static dhcp_lease_monitor& instance();
    // The Wi-Fi interface's leased address; "0.0.0.0" when it has none.
    std::string wifi_address();
};

void network_reapply();

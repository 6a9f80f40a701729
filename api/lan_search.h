// The LAN search and address-assignment protocol: 184-byte datagrams on UDP
// port 34462, decided without sockets.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t lan_search_packet_size = 184;
constexpr uint32_t lan_search_request = 100;
constexpr uint32_t lan_search_reply_command = 101;
constexpr uint32_t lan_set_request = 102;

// What the protocol reads of the settings.
struct lan_search_state {
    uint32_t unit_index = 0;
    std::string ip, netmask, gateway, mac;
    uint32_t http_port = 0;
    uint32_t rtsp_port = 0;
};

struct lan_search_decision {
    // Sent to the asker and to 255.255.255.255 at the asker's port; empty: none.
    std::vector<uint8_t> reply;
    // A set request for this unit with new, usable values.
    bool apply = false;
    std::string new_ip, new_netmask, new_gateway;
    // A set request for this unit that was refused, and why.
    std::string refused;
};

// The 101 reply for this state (184 bytes).
std::vector<uint8_t> lan_search_packet(const lan_search_state& s);
lan_search_decision lan_search_decide(const uint8_t* data, size_t size, const lan_search_state& s);
// Empty when address, netmask and gateway (host form) can be set; otherwise
// the reason.
std::string lan_address_problem(uint32_t address, uint32_t netmask, uint32_t gateway);

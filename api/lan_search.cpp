/*
 * Decides what a LAN search or set datagram calls for, from its bytes and a settings snapshot
 * alone. lan_search_decide answers a search with the packet built by lan_search_packet; a set
 * request must match this unit, change something and pass lan_address_problem. The result is only
 * a description, which the caller carries out. Numbers travel as little-endian words, whatever the
 * host's byte order.
 */
#include "api/lan_search.h"

#include <cstring>

#include "api/mac_bytes.h"
#include "device/ethernet.h"

namespace {

void put_u32(std::vector<uint8_t>& p, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_u32(const uint8_t* p, size_t at) {
    return static_cast<uint32_t>(p[at]) | static_cast<uint32_t>(p[at + 1]) << 8 |
           static_cast<uint32_t>(p[at + 2]) << 16 | static_cast<uint32_t>(p[at + 3]) << 24;
}

// Prefix length of a contiguous netmask; -1 when it is not contiguous.
int prefix_length(uint32_t mask) {
    int n = 0;
    while (n < 32 && (mask & (0x80000000u >> n))) ++n;
    uint32_t expected = n == 0 ? 0 : 0xffffffffu << (32 - n);
    return mask == expected ? n : -1;
}

}  // namespace

std::vector<uint8_t> lan_search_packet(const lan_search_state& s) {
    // Bytes 24 to 35 and those from 50 on stay zero in a reply; a set request carries its new
    // address, netmask and gateway at 24, 28 and 32.
    std::vector<uint8_t> p(lan_search_packet_size, 0);
    put_u32(p, 0, lan_search_reply_command);
    put_u32(p, 4, s.unit_index);
    put_u32(p, 8, 5000);
    put_u32(p, 12, ipv4_from_string(s.ip).value);
    put_u32(p, 16, ipv4_from_string(s.netmask).value);
    put_u32(p, 20, ipv4_from_string(s.gateway).value);
    put_u32(p, 36, s.http_port);
    put_u32(p, 40, s.rtsp_port);
    uint8_t mac[6];
    parse_mac_bytes(s.mac, mac);  // unreadable: six zero bytes
    std::memcpy(&p[44], mac, 6);
    return p;
}

std::string lan_address_problem(uint32_t address, uint32_t netmask, uint32_t gateway) {
    uint8_t first = static_cast<uint8_t>(address >> 24);
    if (first == 0 || first == 127 || first >= 224) return "address " + ipv4_to_string(ipv4_host{address}) + " is no host address";
    int prefix = prefix_length(netmask);
    // The -1 of a broken mask falls below 8 as well. A prefix of 31 or 32 would leave no host
    // between the network and broadcast addresses.
    if (prefix < 8 || prefix > 30) return "netmask " + ipv4_to_string(ipv4_host{netmask}) + " is not usable";
    uint32_t network = address & netmask;
    uint32_t broadcast = network | ~netmask;
    if (address == network || address == broadcast)
        return "address " + ipv4_to_string(ipv4_host{address}) + " is the network or broadcast address";
    // Zero stands for no gateway and is accepted.
    if (gateway != 0) {
        if ((gateway & netmask) != network || gateway == network || gateway == broadcast || gateway == address)
            return "gateway " + ipv4_to_string(ipv4_host{gateway}) + " is not a host of the new subnet";
    }
    return "";
}

lan_search_decision lan_search_decide(const uint8_t* data, size_t size, const lan_search_state& s) {
    lan_search_decision d;
    // This check keeps every fixed offset below within the datagram.
    if (size != lan_search_packet_size) return d;
    uint32_t command = get_u32(data, 0);
    if (command == lan_search_request) {
        d.reply = lan_search_packet(s);
        return d;
    }
    if (command != lan_set_request) return d;
    uint8_t mac[6];
    // A MAC that cannot be read matches no set request.
    if (!parse_mac_bytes(s.mac, mac)) return d;
    // The request must repeat the current index, address, netmask and MAC. One meant for another
    // unit, or built from outdated values, is dropped without a reply or a refusal.
    if (get_u32(data, 4) != s.unit_index || get_u32(data, 12) != ipv4_from_string(s.ip).value ||
        get_u32(data, 16) != ipv4_from_string(s.netmask).value || std::memcmp(data + 44, mac, 6) != 0)
        return d;
    uint32_t address = get_u32(data, 24), netmask = get_u32(data, 28), gateway = get_u32(data, 32);
    std::string new_ip = ipv4_to_string(ipv4_host{address}), new_mask = ipv4_to_string(ipv4_host{netmask}),
                new_gw = ipv4_to_string(ipv4_host{gateway});
    // Repeating values already in force must not cause another save and reboot.
    if (new_ip == s.ip && new_mask == s.netmask && new_gw == s.gateway) return d;
    // A malformed request would leave the unit unreachable after its reboot.
    d.refused = lan_address_problem(address, netmask, gateway);
    if (!d.refused.empty()) return d;
    d.apply = true;
    d.new_ip = new_ip;
    d.new_netmask = new_mask;
    d.new_gateway = new_gw;
    return d;
}

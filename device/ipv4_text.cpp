/*
 * Converts IPv4 addresses between dotted text and the numeric forms; socket-form values go through
 * ntohl first, so the shifts yield the parts in written order.
 */
#include <arpa/inet.h>
#include <stdio.h>

#include "device/ethernet.h"

ipv4_host ipv4_from_string(const std::string& text) {
    int part[4] = {0, 0, 0, 0};
    sscanf(text.c_str(), "%d.%d.%d.%d", &part[0], &part[1], &part[2], &part[3]);
    uint32_t v = 0;
    // Only the low eight bits of a part count: "10.1" gives 0x0a010000, and 256 becomes 0.
    for (int p : part) v = (v << 8) + static_cast<uint32_t>(p & 0xff);
    return ipv4_host{v};
}

std::string ipv4_to_string(ipv4_host address) {
    uint32_t a = address.value;
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
    return text;
}

std::string in_addr_to_string(ipv4_socket address) {
    return ipv4_to_string(ipv4_host{ntohl(address.value)});
}

std::string guess_gateway(ipv4_socket address) {
    uint32_t a = ntohl(address.value);
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.1", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff);
    return text;
}

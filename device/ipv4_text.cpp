#include <stdio.h>

#include "device/ethernet.h"

uint32_t ipv4_from_string(const std::string& text) {
    int part[4] = {0, 0, 0, 0};
    sscanf(text.c_str(), "%d.%d.%d.%d", &part[0], &part[1], &part[2], &part[3]);
    uint32_t v = 0;
    for (int p : part) v = (v << 8) + static_cast<uint32_t>(p & 0xff);
    return v;
}

std::string ipv4_to_string(uint32_t address) {
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
             address & 0xff);
    return text;
}

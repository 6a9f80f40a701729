/*
 * Answers three questions about the unit's hardware from one of two sources chosen at compile
 * time. With ENCODERD_SIMULATED_BOARD set the answers come from get_board_facts, otherwise from
 * the chip's nvmem device and the real interfaces. Both halves define the same functions, so a
 * change in what they return has to be made twice.
 */
#include "core/config_device_facts.h"

#if ENCODERD_SIMULATED_BOARD
#include "platform/sim/board_facts.h"

bool read_device_identifier(std::string& id) {
    board_facts f = get_board_facts();
    if (f.device_id.empty()) return false;
    id = f.device_id;
    return true;
}

int probe_wifi_mac(std::string& mac) {
    board_facts f = get_board_facts();
    if (!f.wlan0_present) return 0;
    mac = f.wlan0_mac;
    return 1;
}

int probe_modem() { return get_board_facts().modem_present ? 1 : 0; }

#else
#include <stdio.h>

#include "core/interface_facts.h"

bool read_device_identifier(std::string& id) {
    // The chip's DNA, as the ZynqMP firmware's nvmem device exposes it
    // (12 bytes at offset 12).
    FILE* f = fopen("/sys/bus/nvmem/devices/zynqmp-nvmem0/nvmem", "rbe");
    if (!f) return false;
    unsigned char raw[24];
    size_t n = fread(raw, 1, sizeof raw, f);
    fclose(f);
    if (n < sizeof raw) return false;
    bool any = false;
    // Twelve zero bytes count as no identifier, so default_mac uses its fallback instead of
    // hashing them.
    for (size_t i = 12; i < sizeof raw; ++i) any = any || raw[i] != 0;
    if (!any) return false;
    id.assign(reinterpret_cast<const char*>(raw + 12), 12);
    return true;
}

int probe_wifi_mac(std::string& mac) { return get_interface_mac_text("wlan0", mac); }

int probe_modem() { return modem_present(); }
#endif

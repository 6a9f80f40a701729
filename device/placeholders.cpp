// Operations of the device management that are not built yet.
#include <atomic>
#include <cstdint>
#include <string>

#include "core/placeholder.h"
#include "device/dhcp_leases.h"
#include "device/ethernet.h"
#include "device/modem.h"
#include "device/ping_check.h"
#include "device/serial_bridge.h"
#include "device/serial_ports.h"
#include "device/system_readings.h"
#include "device/time_clock.h"

int apply_telnetd() {
    placeholder("apply_telnetd");
    return 0;
}
void modem_init() { placeholder("modem_init"); }
void modem_query_signal() { placeholder("modem_query_signal"); }
void modem_query_ndis_status() { placeholder("modem_query_ndis_status"); }
// The fixed answer makes callers treat the modem as offline.
bool modem_online() {
    placeholder("modem_online");
    return false;
}
int check_remserial() {
    placeholder("check_remserial");
    return 0;
}
int check_frpc() {
    placeholder("check_frpc");
    return 0;
}
void start_ping_check() { placeholder("start_ping_check"); }


// Leaves all five outputs untouched, so the caller's initial values remain.
void modem_status(std::string&, uint32_t&, uint32_t&, uint32_t&, uint32_t&) { placeholder("modem_status"); }
std::string modem_imei() {
    placeholder("modem_imei");
    return std::string();
}


// The same value as a ping_status that has not finished a check yet.
int ping_status_value() {
    placeholder("ping_status_value");
    return -1;
}

int tty_config_hook(int value) {
    placeholder_call("tty_config_hook", std::to_string(value));
    return value;
}

namespace {
// Learning state of the serial command lists.
std::atomic<uint32_t> tty_selected_slot{0};
std::atomic<int32_t> tty_state_word{0};
std::atomic<int32_t> tty_learning{0};
}  // namespace

// Type 1 selects a slot and resets the state word; type 2 reads that word, but only for the
// selected slot. After (1, 5), the request (2, 5) gives 0 and (2, 6) gives -1.
int tty_cmd_request(uint32_t type, uint32_t slot) {
    placeholder_call("tty_cmd_request", std::to_string(type) + " " + std::to_string(slot));
    // Tested before the type, so slot 20 fails for all types.
    if (slot > 19) return -1;
    if (type == 1) {
        tty_selected_slot = slot;
        tty_learning = 1;
        tty_state_word = 0;
        return 0;
    }
    // Slot 0 counts as selected before the first type 1 request. Types other than 1 and 2 return 0
    // and change nothing.
    if (type == 2) return slot == tty_selected_slot ? tty_state_word.load() : -1;
    return 0;
}

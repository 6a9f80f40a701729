// Operations of the device management that are not built yet.
#include "core/placeholder.h"
#include "device/dhcp_leases.h"
#include "device/ethernet.h"
#include "device/modem.h"
#include "device/ping_check.h"
#include "device/serial_bridge.h"
#include "device/time_clock.h"
#include "device/usb_monitor.h"
#include "device/wifi.h"

void start_usb_monitor() { placeholder("start_usb_monitor"); }
int restart_ntpd() {
    placeholder("restart_ntpd");
    return 0;
}
int apply_telnetd() {
    placeholder("apply_telnetd");
    return 0;
}
int start_wifi() {
    placeholder("start_wifi");
    return 0;
}
void modem_init() { placeholder("modem_init"); }
void modem_query_signal() { placeholder("modem_query_signal"); }
void modem_query_ndis_status() { placeholder("modem_query_ndis_status"); }
bool modem_online() {
    placeholder("modem_online");
    return false;
}
bool wifi_connected_ssid(std::string& ssid) {
    placeholder("wifi_connected_ssid");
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

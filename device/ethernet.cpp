/*
 * Sets up the wired interface from the system settings by running ifconfig and route commands. The
 * order counts: the MAC goes first because changing it takes the link down, then address and
 * alias, and the default route last because its fallback is guessed from the address the interface
 * has by then. Addresses, masks, the gateway and the MAC are checked before they enter a command
 * line, and a value that fails is left out while the rest goes on.
 */
#include "device/ethernet.h"

#include <stdio.h>
#include <strings.h>
#include <unistd.h>

#include "core/config_records.h"
#include "core/leds.h"
#include "device/udhcpc.h"
#include "platform/command_runner.h"

namespace {

void run_quiet(const std::string& cmd) { commands()->run(cmd); }

int run_printed(const std::string& cmd) {
    printf("%s\n", cmd.c_str());
    return commands()->run(cmd);
}

}  // namespace

void start_network() {
    run_quiet("route del -net 192.168.1.0 netmask 255.255.255.0");
    system_config& sys = config_system();
    apply_ethernet_settings(sys, "eth0");
    write_static_resolv_conf(sys.dns0.get(), sys.dns1.get());
    if (sys.dhcp_enable != 0u) start_udhcpc("eth0");
}

void apply_ethernet_settings(system_config& record, const char* interface_name) {
    const std::string name = interface_name;
    change_mac_address(record.mac.get(), interface_name);
    run_quiet("ifconfig " + name + " down");
    const std::string ip = record.ip.get(), netmask = record.netmask.get();
    // A refused address or mask skips only this command; the interface is still brought up below.
    if (usable_ipv4("ip", ip) && usable_ipv4("netmask", netmask))
        run_printed("ifconfig " + name + " " + ip + " netmask " + netmask);
    run_quiet("ifconfig " + name + " up");
    const std::string alias = record.additional_ip.get(), alias_mask = record.additional_mask.get();
    if (record.additional_enable != 0u && alias != "0.0.0.0" && alias != ip) {
        if (usable_ipv4("additional_ip", alias) && usable_ipv4("additional_mask", alias_mask))
            run_printed("ifconfig " + name + ":0 " + alias + " netmask " + alias_mask);
    }
    network_led_hook(ip.c_str());
    apply_default_route(record, interface_name);
}

void change_mac_address(const std::string& mac, const char* interface_name) {
    if (mac == "00:00:00:00:00:00") return;
    unsigned char current[6];
    if (get_interface_mac(interface_name, current)) {
        std::string now = mac_to_string(current);
        // Case is ignored, so a MAC that differs only in letter case does not take the link down.
        // When the current MAC cannot be read, the change is tried anyway.
        if (strcasecmp(now.c_str(), mac.c_str()) == 0) return;
        printf("%s:%s->%s\n", interface_name, now.c_str(), mac.c_str());
    }
    if (!usable_mac("mac", mac)) return;
    const std::string name = interface_name;
    run_quiet("ifconfig " + name + " down");
    run_printed("ifconfig " + name + " hw ether " + mac);
    run_quiet("ifconfig " + name + " up");
    usleep(3000);
}

void apply_default_route(system_config& record, const char* interface_name) {
    const std::string name = interface_name;
    run_printed("route del default gw 0.0.0.0 dev " + name);
    if (record.gateway == "0.0.0.0") record.gateway.set(interface_gateway_guess(interface_name));
    const std::string gateway = record.gateway.get();
    if (gateway == "0.0.0.0") {
        run_printed("route add -net 255.255.255.255 netmask 255.255.255.255 dev " + name + " metric 1");
        return;
    }
    // A malformed gateway counts as a refused route: the guess is tried.
    int status = usable_ipv4("gateway", gateway) ? add_default_route(gateway, interface_name) : -1;
    if (status != 0) {
        std::string guess = interface_gateway_guess(interface_name);
        if (guess != "0.0.0.0") add_default_route(guess, interface_name);
    }
}

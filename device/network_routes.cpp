/*
 * Adds default routes with the route command, and finds an interface's gateway by guessing from
 * its own address or by reading the kernel's route table.
 */
#include <stdio.h>
#include <string.h>

#include <sstream>

#include "core/file_utils.h"
#include "device/ethernet.h"
#include "platform/command_runner.h"

int add_default_route(const std::string& gateway, const char* interface_name) {
    std::string cmd = "route add default gw " + gateway + " dev " + interface_name;
    printf("%s\n", cmd.c_str());
    return commands()->run(cmd);
}

int add_default_route_if_set(const std::string& gateway, const char* interface_name) {
    // Counts as success without a command; interface_gateway_guess returns this same text when the
    // interface has no address.
    if (gateway == "0.0.0.0") return 0;
    return add_default_route(gateway, interface_name);
}

std::string interface_gateway_guess(const char* interface_name) {
    ipv4_socket a;
    if (!get_interface_ipv4(interface_name, a)) return "0.0.0.0";
    return guess_gateway(a);
}

bool parse_default_gateway(const std::string& table, const char* interface_name, ipv4_socket& out) {
    std::istringstream in(table);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > 200) line.resize(200);
        unsigned destination = 0, gateway = 0, flags = 0, mask = 0;
        // The heading line drops out here: %x reads "De" of "Destination", the next %x fails at
        // 's', and one conversion is below two.
        if (sscanf(line.c_str(), "%*s %x %x %x %*x %*x %*x %x %*x %*x %*x", &destination, &gateway, &flags, &mask) < 2)
            continue;
        if (line.find(interface_name) == std::string::npos) continue;
        out.value = gateway;
        return true;
    }
    return false;
}

// True says only that the table could be opened; without a matching line `out` keeps the caller's
// value.
bool read_default_gateway(const char* interface_name, ipv4_socket& out) {
    FILE* f = fopen("/proc/net/route", "re");
    if (!f) return false;
    fclose(f);
    parse_default_gateway(read_file("/proc/net/route"), interface_name, out);
    return true;
}

// Wired network: start-up set-up, routes, the resolver file, IPv4 text forms
// and interface queries.
#pragma once
#include <cstdint>
#include <string>

#include "core/interface_facts.h"
#include "device/ipv4_forms.h"

struct system_config;

void start_network();
// MAC, address, alias and default route of one interface.
void apply_ethernet_settings(system_config& record, const char* interface_name);
void change_mac_address(const std::string& mac, const char* interface_name);
void apply_default_route(system_config& record, const char* interface_name);
// "/etc/resolv.conf" from one or two name servers; an empty first server
// leaves the file alone.
void write_static_resolv_conf(const std::string& first, const std::string& second);

// "route add default gw <gw> dev <if>" (printed); the command's status.
int add_default_route(const std::string& gateway, const char* interface_name);
// The same unless the gateway is "0.0.0.0" (then 0 and no command).
int add_default_route_if_set(const std::string& gateway, const char* interface_name);

// Host form. A missing part counts as 0.
ipv4_host ipv4_from_string(const std::string& text);
std::string ipv4_to_string(ipv4_host address);
// Socket form.
std::string in_addr_to_string(ipv4_socket address);
// The first three parts followed by ".1".
std::string guess_gateway(ipv4_socket address);
// guess_gateway of the interface's address; "0.0.0.0" when it has none.
std::string interface_gateway_guess(const char* interface_name);

// Interface queries (through the interface seam of device/interface_query.h).
bool get_interface_mac(const char* interface_name, unsigned char mac[6]);
bool get_interface_ipv4(const char* interface_name, ipv4_socket& out);
bool get_interface_netmask(const char* interface_name, ipv4_socket& out);
bool get_interface_broadcast(const char* interface_name, ipv4_socket& out);
// The gateway column of the first "/proc/net/route" line naming the
// interface; false when the file cannot be opened (out untouched when no
// line matches).
bool read_default_gateway(const char* interface_name, ipv4_socket& out);
// The gateway column of the first line of `table` naming the interface.
bool parse_default_gateway(const std::string& table, const char* interface_name, ipv4_socket& out);
// The driver's link state (1 up, 0 down or unknown), printed.
int ethtool_link_detected(const char* interface_name);

// Use-time checks of values that reach a command line or a file: a dotted
// quad; six two-digit hexadecimal numbers separated by ':'. A failing value
// prints "network: <setting> "<value>" is not ...; left out".
bool usable_ipv4(const char* setting, const std::string& value);
bool usable_mac(const char* setting, const std::string& value);

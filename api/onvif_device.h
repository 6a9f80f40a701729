// The ONVIF device service: what the appliance is, its address, name, clock
// and network data; the host name and clock setters and the reboot. Each
// writer appends one envelope to `out`; `address` is the dotted local
// address of the connection the request came in on.
#pragma once
#include <ctime>
#include <string>

void onvif_get_capabilities(std::string& out, const std::string& address);
void onvif_get_device_information(std::string& out);
void onvif_get_network_protocols(std::string& out);
void onvif_get_hostname(std::string& out);
void onvif_get_network_interfaces(std::string& out, const std::string& address);
void onvif_get_system_date_and_time(std::string& out);
void onvif_set_system_date_and_time(std::string& out, const std::string& body);
void onvif_get_services(std::string& out, const std::string& address);
void onvif_get_scopes(std::string& out);
void onvif_set_scopes(std::string& out, const std::string& body);
// Appends the reply, then restarts the appliance.
void onvif_system_reboot(std::string& out);
void onvif_get_dns(std::string& out);
void onvif_set_hostname(std::string& out, const std::string& body);

// "CST-8:00:00" for a zone 8 hours east of UTC, "CST+5:00:00" for 5 west.
std::string onvif_time_zone_text(int zone);

// The clock GetSystemDateAndTime reads (tests fix it); null restores the
// system clock. Returns the previous one.
using onvif_clock = time_t (*)();
onvif_clock set_onvif_clock(onvif_clock clock);

// DHCP leases of eth0, wlan0 and usb0: their files, written by the DHCP
// client script, applied every five seconds; the addresses other parts ask
// about.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

// When a lease file was last read: modification time to the nanosecond and
// inode (the script replaces files by rename).
struct lease_stamp {
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    uint64_t inode = 0;
    bool operator==(const lease_stamp& o) const {
        return seconds == o.seconds && nanoseconds == o.nanoseconds && inode == o.inode;
    }
    bool operator!=(const lease_stamp& o) const { return !(*this == o); }
};

enum lease_file { lease_ip = 0, lease_mask, lease_route, lease_dns, lease_file_count };

struct interface_lease {
    std::string name;
    lease_stamp stamp[lease_file_count];
    std::string text[lease_file_count];
};

class dhcp_lease_monitor {
public:
    // The process-wide monitor.
    static dhcp_lease_monitor& instance();
    // Tests build their own.
    dhcp_lease_monitor();

    // The next re-apply renews gateway, routes and DNS even without a change.
    bool request_reapply();
    bool take_reapply_request();
    // The gateway of the default route installed last (empty before).
    std::string default_gateway();
    std::string modem_address();
    std::string modem_gateway();
    // The Wi-Fi station's address; "0.0.0.0" when Wi-Fi is off.
    std::string wifi_address();

    // True when the interface's address changed and was applied.
    bool apply_interface(interface_lease& record);
    // Appends the wired DNS servers.
    void dns_servers(std::string& out);
    // Merges the DNS lists in `g4_dns_order` and writes the resolver file.
    void apply_dns();

    // The interface records: usb0, wlan0, eth0.
    interface_lease& usb0() { return leases_[0]; }
    interface_lease& wlan0() { return leases_[1]; }
    interface_lease& eth0() { return leases_[2]; }
    // A copy of one lease text with every "\n" removed, under the lock.
    std::string lease_value(const interface_lease& record, lease_file file);
    // A copy of one lease text as it is.
    std::string lease_text(const interface_lease& record, lease_file file);
    std::string merged_dns();
    void set_default_gateway(const std::string& gateway);

private:
    std::mutex lock_;
    interface_lease leases_[3];
    std::string merged_dns_;
    std::string gateway_;
    bool force_ = false;
};

// Called after a re-apply changed addresses or routes (WS-Discovery reopens
// its socket); installed by the program.
void set_network_change_hook(void (*hook)());

// Every five seconds on the timer thread.
void network_reapply();
void network_reapply(dhcp_lease_monitor& monitor);
std::string wifi_station_address(dhcp_lease_monitor& monitor);
void apply_default_gateway(dhcp_lease_monitor& monitor);
void apply_wifi_subnet_route(dhcp_lease_monitor& monitor);

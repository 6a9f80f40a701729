/*
 * Turns the lease files of three interfaces into addresses, name servers and routes. A pass
 * compares each enabled interface's address file with what was last seen and runs ifconfig when
 * its text changed. If an interface changed or a reapply was requested, the pass then rewrites the
 * resolver list, the default route and the Wi-Fi subnet route, and calls the registered hook last.
 * The cached lease texts and the request flag are shared between threads under the monitor's lock,
 * which is released before commands run.
 */
#include "device/dhcp_leases.h"

#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <vector>

#include "core/config_records.h"
#include "core/file_utils.h"
#include "core/leds.h"
#include "device/ethernet.h"
#include "device/resolv_conf.h"
#include "device/udhcpc.h"
#include "device/wifi.h"
#include "platform/command_runner.h"

namespace {

// Indexed by lease_file, so the order must match that enum.
const char* const lease_suffix[lease_file_count] = {"_dhcp_ip", "_dhcp_mask", "_dhcp_route", "_dhcp_dns"};

std::string lease_path(const interface_lease& r, int file) { return lease_directory() + r.name + lease_suffix[file]; }

// False when the file does not exist.
bool stamp_of(const std::string& path, lease_stamp& out) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    out.seconds = st.st_mtim.tv_sec;
    out.nanoseconds = st.st_mtim.tv_nsec;
    // The inode tells a replaced file from the old one even when both carry the same modification
    // time.
    out.inode = st.st_ino;
    return true;
}

// Meant for files with one value: it joins lines, so a list of name servers must be read through
// lease_text() instead.
std::string without_newlines(std::string s) {
    std::string out;
    for (char c : s)
        if (c != '\n') out += c;
    return out;
}

std::atomic<void (*)()>& change_hook() {
    static std::atomic<void (*)()> hook{nullptr};
    return hook;
}

bool modem_on() {
    const system_config& s = config_system();
    return s.g4_dev_exist != 0u && s.g4_enable != 0u;
}

bool wifi_on() {
    const system_config& s = config_system();
    return s.wifi_dev_exist != 0u && s.wifi_enable != 0u;
}

bool wifi_station() { return wifi_on() && config_system().wifi_ap_mode == 0u; }

wifi_profile& active_profile() {
    int i = config_system().wifi_profile_index;
    // An index outside 0 to 2 falls back to the first profile.
    return config_system().profiles[i >= 0 && i < 3 ? i : 0];
}

int run_printed(const std::string& cmd) {
    printf("%s\n", cmd.c_str());
    return commands()->run(cmd);
}

}  // namespace

void set_network_change_hook(void (*hook)()) { change_hook().store(hook); }

dhcp_lease_monitor& dhcp_lease_monitor::instance() {
    static dhcp_lease_monitor m;
    return m;
}

// Each name serves both as the device name given to ifconfig and as the prefix of the lease file
// names.
dhcp_lease_monitor::dhcp_lease_monitor() {
    leases_[0].name = "usb0";
    leases_[1].name = "wlan0";
    leases_[2].name = "eth0";
}

bool dhcp_lease_monitor::request_reapply() {
    std::lock_guard<std::mutex> g(lock_);
    force_ = true;
    return true;
}

bool dhcp_lease_monitor::take_reapply_request() {
    std::lock_guard<std::mutex> g(lock_);
    // Read and cleared under one lock, so a request arriving afterwards is kept for the next pass.
    bool f = force_;
    force_ = false;
    return f;
}

std::string dhcp_lease_monitor::default_gateway() {
    std::lock_guard<std::mutex> g(lock_);
    return gateway_;
}

void dhcp_lease_monitor::set_default_gateway(const std::string& gateway) {
    std::lock_guard<std::mutex> g(lock_);
    gateway_ = gateway;
}

std::string dhcp_lease_monitor::merged_dns() {
    std::lock_guard<std::mutex> g(lock_);
    return merged_dns_;
}

std::string dhcp_lease_monitor::lease_value(const interface_lease& record, lease_file file) {
    std::lock_guard<std::mutex> g(lock_);
    // Copied under the lock because apply_interface() rewrites these texts from the monitoring
    // pass.
    return without_newlines(record.text[file]);
}

std::string dhcp_lease_monitor::lease_text(const interface_lease& record, lease_file file) {
    std::lock_guard<std::mutex> g(lock_);
    return record.text[file];
}

std::string dhcp_lease_monitor::modem_address() { return lease_value(usb0(), lease_ip); }

std::string dhcp_lease_monitor::modem_gateway() { return lease_value(usb0(), lease_route); }

std::string dhcp_lease_monitor::wifi_address() { return wifi_station_address(*this); }

// Returns true only when the address text changed. The address file is the trigger: the other
// lease files are read after it has been found different.
bool dhcp_lease_monitor::apply_interface(interface_lease& r) {
    std::string ip, mask;
    {
        std::lock_guard<std::mutex> g(lock_);
        lease_stamp now;
        if (!stamp_of(lease_path(r, lease_ip), now)) {
            // Forgetting the text makes a later file with the same address, but a new stamp, count
            // as a change.
            r.text[lease_ip].clear();
            return false;
        }
        if (now == r.stamp[lease_ip]) return false;
        r.stamp[lease_ip] = now;
        std::string text = read_file(lease_path(r, lease_ip));
        // A file rewritten with the same content only updates the stamp and causes no
        // reconfiguration.
        if (text == r.text[lease_ip]) return false;
        r.text[lease_ip] = text;
        for (int f = lease_mask; f < lease_file_count; ++f) {
            lease_stamp st;
            if (!stamp_of(lease_path(r, f), st)) {
                // A file that is gone must not leave its old value paired with the new address.
                r.text[f].clear();
            } else if (st != r.stamp[f]) {
                r.stamp[f] = st;
                r.text[f] = read_file(lease_path(r, f));
            }
        }
        // Local copies let the command below run after the lock is released.
        ip = without_newlines(r.text[lease_ip]);
        mask = without_newlines(r.text[lease_mask]);
    }
    // The lock is never held while a command runs.
    if (!ip.empty() && !mask.empty() && usable_ipv4(("lease of " + r.name).c_str(), ip) &&
        usable_ipv4(("lease mask of " + r.name).c_str(), mask))
        run_printed("ifconfig " + r.name + " " + ip + " netmask " + mask);
    // Called even when the address was empty or refused above, and then no ifconfig has run.
    if (r.name == "eth0") network_led_hook(ip.c_str());
    return true;
}

void dhcp_lease_monitor::dns_servers(std::string& out) {
    const system_config& s = config_system();
    if (s.dhcp_enable != 0u) {
        // Lease text keeps its newlines, since the merged list is later split into lines.
        out += lease_text(eth0(), lease_dns);
    } else {
        out += s.dns0.get() + "\n" + s.dns1.get() + "\n";
    }
}

void dhcp_lease_monitor::apply_dns() {
    std::string wired;
    dns_servers(wired);
    const bool g4 = modem_on(), wifi = wifi_on();
    const std::string g4_dns = g4 ? lease_text(usb0(), lease_dns) : "";
    const std::string g4_gateway = g4 ? lease_text(usb0(), lease_route) : "";
    const std::string wifi_dns = wifi ? lease_text(wlan0(), lease_dns) : "";
    std::string merged;
    // Servers listed earlier are tried first by the usual resolver. Orders 2 and 3 also add the
    // modem's gateway as a server: order 2 gives modem servers, modem gateway, Wi-Fi, wired. Any
    // other value than 1 to 3 gives modem, Wi-Fi, wired.
    switch (static_cast<uint32_t>(config_system().g4_dns_order)) {
    case 1: merged = wired + g4_dns + wifi_dns; break;
    case 2: merged = g4_dns + g4_gateway + wifi_dns + wired; break;
    case 3: merged = wired + g4_dns + g4_gateway + wifi_dns; break;
    default: merged = g4_dns + wifi_dns + wired; break;
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        // Published before the file is written, so merged_dns() may briefly be ahead of it.
        merged_dns_ = merged;
    }
    std::vector<std::string> lines;
    split_text_lines(merged.data(), static_cast<uint32_t>(merged.size()), lines);
    write_resolv_conf(lines);
}

std::string wifi_station_address(dhcp_lease_monitor& m) {
    if (!wifi_on()) return "0.0.0.0";
    wifi_profile& p = active_profile();
    if (p.dhcp_enable != 0u) return m.lease_value(m.wlan0(), lease_ip);
    return p.ip.get();
}

// The first source with a gateway wins: modem, then Wi-Fi station, then wired.
void apply_default_gateway(dhcp_lease_monitor& m) {
    const system_config& s = config_system();
    std::string gateway, name;
    const std::string g4_route = m.lease_value(m.usb0(), lease_route);
    if (modem_on() && !g4_route.empty()) {
        gateway = g4_route;
        name = s.g4_interface.get();
        if (name.empty()) name = "usb0";
    }
    if (gateway.empty() && wifi_station()) {
        wifi_profile& p = active_profile();
        const std::string wlan_route = m.lease_value(m.wlan0(), lease_route);
        if (p.dhcp_enable != 0u && !wlan_route.empty()) gateway = wlan_route;
        if (p.dhcp_enable == 0u && p.gateway != "0.0.0.0") gateway = p.gateway.get();
        // Set even if no Wi-Fi gateway was found; the wired branch then overwrites it.
        name = s.wifi_interface.get();
        if (name.empty()) name = "wlan0";
    }
    if (gateway.empty()) {
        if (s.dhcp_enable == 0u) {
            // Returning here leaves the present default routes untouched.
            if (s.gateway == "0.0.0.0") return;
            gateway = s.gateway.get();
        } else {
            gateway = m.lease_value(m.eth0(), lease_route);
        }
        name = "eth0";
    }
    if (gateway.empty()) return;
    // Checked before the old routes go: a bad value must not leave none.
    if (!usable_ipv4("gateway", gateway)) return;
    // All three defaults are removed so that an old route cannot compete with the new one. A
    // delete that finds no route is harmless, so the results are ignored.
    commands()->run("route del default gw 0.0.0.0 dev eth0");
    commands()->run("route del default gw 0.0.0.0 dev usb0");
    commands()->run("route del default gw 0.0.0.0 dev wlan0");
    run_printed("route add default gw " + gateway + " dev " + name);
    m.set_default_gateway(gateway);
}

void apply_wifi_subnet_route(dhcp_lease_monitor& m) {
    if (!wifi_station()) return;
    std::string ssid;
    // Without an association there is no subnet to route to.
    if (!wifi_connected_ssid(ssid)) return;
    wifi_profile& p = active_profile();
    const std::string address = wifi_station_address(m);
    const std::string mask = p.dhcp_enable != 0u ? m.lease_value(m.wlan0(), lease_mask) : p.netmask.get();
    if (!usable_ipv4("Wi-Fi address", address) || !usable_ipv4("Wi-Fi netmask", mask)) return;
    const std::string network =
        ipv4_to_string(ipv4_host{ipv4_from_string(address).value & ipv4_from_string(mask).value});
    // Deleted first, so repeated passes do not add the route to one already there.
    run_printed("route del -net " + network + " netmask " + mask + " dev wlan0 metric 0");
    run_printed("route add -net " + network + " netmask " + mask + " dev wlan0 metric 0");
}

void network_reapply(dhcp_lease_monitor& m) {
    bool changed = false;
    // The |= operator evaluates its right side even when changed is already true, so every enabled
    // interface is applied; || would skip the later ones.
    if (modem_on()) changed |= m.apply_interface(m.usb0());
    if (wifi_on()) changed |= m.apply_interface(m.wlan0());
    if (config_system().dhcp_enable != 0u) changed |= m.apply_interface(m.eth0());
    // Taken before the early return and also when something changed, so one pass uses up the
    // request and the next does not repeat the work.
    bool forced = m.take_reapply_request();
    if (!changed && !forced) return;
    // Interface addresses are already set at this point, which the routes need: a gateway can be
    // added only when its network is reachable.
    m.apply_dns();
    apply_default_gateway(m);
    apply_wifi_subnet_route(m);
    // Runs last, so the hook finds the new resolver list and routes already applied.
    if (void (*hook)() = change_hook().load()) hook();
}

void network_reapply() { network_reapply(dhcp_lease_monitor::instance()); }

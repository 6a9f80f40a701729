/*
 * Brings Wi-Fi up as access point or station through external commands and runs the thread that
 * follows the station. start_wifi picks the mode and, for a station, starts route_check unless it
 * already runs. A station round goes from route_check_cycle through wifi_station_check to
 * on_wifi_associated, which matches the SSID to a profile and sets up its address. The thread and
 * its callers share one station_state: ssid_lock guards the handled SSID, wait_lock the stop flag
 * and the waiter, thread_lock the thread object.
 */
#include "device/wifi_station.h"

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/config_records.h"
#include "core/leds.h"
#include "core/thread_registry.h"
#include "device/dhcp_leases.h"
#include "device/ethernet.h"
#include "device/udhcpc.h"
#include "device/wifi.h"
#include "device/wifi_files.h"
#include "device/wpa_cli.h"
#include "platform/command_runner.h"

namespace {

struct station_state {
    std::mutex ssid_lock;
    std::string handled_ssid;
    std::atomic<bool> check_pending{true};
    std::atomic<int> counter{0};

    // The thread, its waits and the stop that only tests use.
    std::mutex thread_lock;
    std::shared_ptr<std::thread> thread;
    std::atomic<bool> running{false};
    std::mutex wait_lock;
    std::condition_variable wake;
    bool stop = false;
    std::function<bool(unsigned)> waiter;
};

// Never destroyed: the thread runs until the process ends.
station_state& state() {
    static station_state* s = new station_state;
    return *s;
}

void set_handled_ssid(const std::string& ssid) {
    station_state& s = state();
    std::lock_guard<std::mutex> g(s.ssid_lock);
    s.handled_ssid = ssid;
}

bool wait_seconds(unsigned seconds) {
    station_state& s = state();
    std::function<bool(unsigned)> waiter;
    {
        // The waiter is copied under the lock but called without it, so it may itself use
        // functions that take wait_lock. The stop flag is read again afterwards because it can be
        // set meanwhile.
        std::lock_guard<std::mutex> g(s.wait_lock);
        if (s.stop) return false;
        waiter = s.waiter;
    }
    if (waiter) {
        if (!waiter(seconds)) return false;
        std::lock_guard<std::mutex> g(s.wait_lock);
        return !s.stop;
    }
    std::unique_lock<std::mutex> g(s.wait_lock);
    // wait_for returns the stop flag's value: a full wait gives true, a stop false, and a spurious
    // wake-up goes on waiting.
    return !s.wake.wait_for(g, std::chrono::seconds(seconds), [&s] { return s.stop; });
}

int run_printed(const std::string& command) {
    printf("%s\n", command.c_str());
    return commands()->run(command);
}

void route_check() {
    set_thread_name("route_check");
    // In access point mode a cycle returns at once, so this second keeps the loop from spinning.
    while (wait_seconds(1) && route_check_cycle()) {
    }
    unregister_thread(false);
    state().running = false;
}

}  // namespace

int start_wifi() {
    if (!wifi_on()) return 0;
    if (config_system().wifi_ap_mode != 0u) {
        start_wifi_ap();
        set_handled_ssid("");
        return 0;
    }
    station_state& s = state();
    // Makes a thread that is already running act on the association again even if the same SSID
    // comes back.
    s.check_pending = true;
    start_wifi_station();
    std::lock_guard<std::mutex> g(s.thread_lock);
    if (s.thread && s.running) return 0;
    // A thread that ended by itself is still joinable, and destroying a joinable std::thread
    // terminates the process.
    if (s.thread && s.thread->joinable()) s.thread->join();
    // Set before the thread exists: set later, it could overwrite the false that route_check
    // stores on its way out.
    s.running = true;
    s.thread = std::make_shared<std::thread>(route_check);
    return 0;
}

void start_wifi_ap() {
    const system_config& s = config_system();
    write_hostapd_conf();
    run_printed("./hostapd -B hostapd.conf");
    const std::string ip = s.wifi_ap_mode_ip.get();
    if (usable_ipv4("wifi_ap_mode_ip", ip)) run_printed("ifconfig " + wifi_interface_name() + " " + ip);
    run_printed("udhcpd -fS /tmpbox/udhcpd.conf &");
}

void start_wifi_station() {
    if (!wifi_on()) return;
    const std::string name = wifi_interface_name();
    run_printed("ifconfig " + name + " up");
    const std::string path = wifi_file_directory() + "wpa_supplicant.conf";
    write_private_file(path, wifi_station_file_text(config_system()));
    run_printed("/usr/sbin/wpa_supplicant -Dnl80211,wext -i" + name + " -c " + path + " -d -B");
}

bool wifi_station_check() {
    std::string ssid;
    if (!wifi_connected_ssid(ssid)) return false;
    wifi_led_hook(1);
    if (ssid.empty()) return false;
    station_state& s = state();
    // The same SSID is seen round after round; only a change or a pending check sets the interface
    // up again.
    if (ssid != handled_ssid() || s.check_pending) {
        on_wifi_associated(ssid);
        set_handled_ssid(ssid);
        s.check_pending = false;
    }
    return true;
}

void on_wifi_associated(const std::string& ssid) { on_wifi_associated(ssid, dhcp_lease_monitor::instance()); }

void on_wifi_associated(const std::string& ssid, dhcp_lease_monitor& monitor) {
    if (!wifi_on()) return;
    system_config& s = config_system();
    int index = -1;
    // The first of several equal SSIDs wins. wifi_station_check passes the SSID in wpa_cli's
    // escaped spelling, so a profile matches when its essid holds that same spelling.
    for (int i = 0; i < 3 && index < 0; ++i)
        if (s.profiles[i].essid.get() == ssid) index = i;
    if (index < 0) return;
    s.wifi_profile_index = index;
    const wifi_profile& p = s.profiles[index];
    const std::string name = wifi_interface_name(), ip = p.ip.get(), mask = p.netmask.get();
    if (usable_ipv4("Wi-Fi profile ip", ip) && usable_ipv4("Wi-Fi profile netmask", mask))
        run_printed("ifconfig " + name + " " + ip + " netmask " + mask);
    if (p.dhcp_enable != 0u) {
        stop_udhcpc(name.c_str());
        start_udhcpc(name.c_str());
    } else {
        monitor.request_reapply();
    }
}

// Does not wake a wait in progress: a 120-second wait runs out first, and then three rounds wait 5
// seconds.
void reset_route_check_counter() { state().counter = 0; }

std::string handled_ssid() {
    station_state& s = state();
    std::lock_guard<std::mutex> g(s.ssid_lock);
    return s.handled_ssid;
}

bool wifi_check_pending() { return state().check_pending; }

int route_check_counter() { return state().counter; }

bool route_check_cycle() {
    station_state& s = state();
    if (config_system().wifi_ap_mode != 0u) {
        set_handled_ssid("");
        s.counter = 0;
        return true;
    }
    wifi_scan();
    if (!wait_seconds(8)) return false;
    wifi_scan_results();
    wifi_station_check();
    const int n = ++s.counter;
    return wait_seconds(n <= 3 ? 5 : 120);
}

void set_route_check_waiter(std::function<bool(unsigned)> waiter) {
    station_state& s = state();
    std::lock_guard<std::mutex> g(s.wait_lock);
    s.waiter = std::move(waiter);
}

void stop_route_check() {
    station_state& s = state();
    std::lock_guard<std::mutex> t(s.thread_lock);
    {
        // This scope frees wait_lock before the join, since the thread needs that lock to see the
        // stop.
        std::lock_guard<std::mutex> g(s.wait_lock);
        s.stop = true;
    }
    s.wake.notify_all();
    if (s.thread && s.thread->joinable()) s.thread->join();
    s.thread.reset();
    std::lock_guard<std::mutex> g(s.wait_lock);
    // Cleared only after the join, or the thread could miss the stop. thread_lock, still held,
    // keeps start_wifi from creating a new thread before this.
    s.stop = false;
}

bool route_check_running() { return state().running; }

void reset_wifi_station_state() {
    set_handled_ssid("");
    state().check_pending = true;
    state().counter = 0;
}

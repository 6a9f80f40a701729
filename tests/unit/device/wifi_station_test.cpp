/*
 * Checks how Wi-Fi is started in access point and station mode, and how the route check then
 * follows the network that wpa_cli reports. Commands go to a recorder with scripted replies, and a
 * replaceable waiter stands in for the pauses, so cycles run at once and their waits can be
 * compared. The last handled SSID, the cycle counter and the pending mark carry over from call to
 * call, so the order of calls within a test matters. Tests that start the thread must stop it
 * before they end.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/config_records.h"
#include "core/file_utils.h"
#include "core/thread_registry.h"
#include "device/dhcp_leases.h"
#include "platform/command_runner.h"
#include "unit/core/config_test_env.h"
#include "unit/device/wifi_test_env.h"

namespace {

using lines = std::vector<std::string>;

board_facts with_wlan0() {
    board_facts f;
    f.wlan0_present = true;
    return f;
}

const std::string scan = "/usr/sbin/wpa_cli -iwlan0 scan";
const std::string scan_r = "/usr/sbin/wpa_cli -iwlan0 scan_r";
const std::string status = "/usr/sbin/wpa_cli -iwlan0 status";

// Imitates the status reply for a joined network; the tests also need replies in which one of
// these lines is absent or different.
std::string completed(const std::string& ssid) {
    return "bssid=a0:b1:c2:d3:e4:f5\nfreq=2437\nssid=" + ssid + "\nid=0\nwpa_state=COMPLETED\n";
}

class WifiStation : public testing::Test {
protected:
    // Profile 0 has a fixed address and profile 1 uses DHCP, so the chosen SSID decides which path
    // a test takes.
    WifiStation() : env(with_wlan0()) {
        system_config& s = config_system();
        s.profiles[0].essid.assign("Home");
        s.profiles[0].psk.assign("secret123");
        s.profiles[0].dhcp_enable = 0;
        s.profiles[0].ip.assign("192.168.60.20");
        s.profiles[0].netmask.assign("255.255.255.0");
        s.profiles[1].essid.assign("Office");
        s.profiles[1].dhcp_enable = 1;
        s.hostname.assign("Encoder1");
    }
    // Googletest allows one capture of stdout at a time, so tests of this fixture must not start
    // their own.
    void SetUp() override { testing::internal::CaptureStdout(); }
    void TearDown() override { testing::internal::GetCapturedStdout(); }
    // The commands of the cycle, the recorded lines cleared.
    lines cycle() {
        // Only the records are cleared. The handled SSID and the cycle counter stay, which is what
        // the tests with several cycles build on.
        runner->clear();
        wifi.clear_waits();
        EXPECT_TRUE(route_check_cycle());
        return runner->lines();
    }
    // Drops the polling, so that expected lists name only the commands that change something.
    lines without_wpa_cli(const lines& in) {
        lines out;
        for (const std::string& l : in)
            if (l.find("wpa_cli") == std::string::npos) out.push_back(l);
        return out;
    }
    config_test_env env;
    scoped_recording_runner runner;
    wifi_test_env wifi;
    dhcp_lease_monitor monitor;
};

TEST_F(WifiStation, AccessPointCommands) {
    config_system().wifi_ap_mode = 1;
    config_system().wifi_hostap_essid.assign("AP_Encoder");
    write_file(wifi.dir() + "hostapd.conf", "ssid=%%ssid%%\n");
    start_wifi();
    EXPECT_EQ((lines{"./hostapd -B hostapd.conf", "ifconfig wlan0 192.168.8.8", "udhcpd -fS /tmpbox/udhcpd.conf &"}),
              runner->lines());
    EXPECT_EQ("ssid=AP_Encoder\n", read_file(wifi.dir() + "hostapd.conf"));
    EXPECT_FALSE(route_check_running());

    // An address that is no dotted quad never reaches ifconfig.
    runner->clear();
    config_system().wifi_ap_mode_ip.assign("192.168.8.8;reboot");
    start_wifi();
    // Only the ifconfig line is dropped; both daemons are still started.
    EXPECT_EQ((lines{"./hostapd -B hostapd.conf", "udhcpd -fS /tmpbox/udhcpd.conf &"}), runner->lines());
}

TEST_F(WifiStation, WifiOffStartsNothing) {
    config_system().wifi_enable = 0;
    start_wifi();
    EXPECT_TRUE(runner->lines().empty());
    EXPECT_FALSE(route_check_running());
}

TEST_F(WifiStation, StationStartsTheRouteCheckOnce) {
    std::atomic<bool> release{false};
    std::atomic<int> waits{0};
    // Holds the thread inside its first wait, so it is certain to be alive while the second start
    // and the count of threads are checked.
    set_route_check_waiter([&](unsigned) {
        ++waits;
        while (!release) usleep(1000);
        return false;
    });
    start_wifi();
    start_wifi();
    const std::string file = wifi.dir() + "wpa_supplicant.conf";
    const std::string daemon = "/usr/sbin/wpa_supplicant -Dnl80211,wext -iwlan0 -c " + file + " -d -B";
    // The station commands are repeated at each start; only the thread must not be doubled.
    EXPECT_EQ((lines{"ifconfig wlan0 up", daemon, "ifconfig wlan0 up", daemon}), runner->lines());
    for (int i = 0; i < 500 && waits == 0; ++i) usleep(2000);
    int named = 0;
    for (const auto& e : thread_registry::instance().entries())
        if (e.second.name == "route_check") ++named;
    EXPECT_EQ(1, named);
    EXPECT_TRUE(route_check_running());
    // Must come before the stop, or the waiter would go on looping. The thread has to end in this
    // scope, because the waiter refers to local variables.
    release = true;
    stop_route_check();
    EXPECT_FALSE(route_check_running());
}

TEST_F(WifiStation, AccessPointModeScansNothing) {
    config_system().wifi_ap_mode = 1;
    runner->script("status", completed("Home"));
    // Marks Home as handled first, so that the cycle in access point mode has something to forget;
    // back in station mode the network then counts as new.
    wifi_station_check();
    ASSERT_EQ("Home", handled_ssid());
    EXPECT_EQ(lines{}, cycle());
    EXPECT_TRUE(wifi.waits().empty());
    EXPECT_EQ("", handled_ssid());
    EXPECT_EQ(0, route_check_counter());
}

TEST_F(WifiStation, ShortCyclesThenLongOnes) {
    runner->script("status", "wpa_state=SCANNING\n");
    std::vector<std::vector<unsigned>> waits;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ((lines{scan, scan_r, status}), cycle());
        waits.push_back(wifi.waits());
    }
    reset_route_check_counter();
    cycle();
    waits.push_back(wifi.waits());
    // The first three cycles use 5 as their second wait and later ones 120. After the reset the
    // sixth cycle is short again.
    const std::vector<unsigned> short_round = {8, 5}, long_round = {8, 120};
    EXPECT_EQ((std::vector<std::vector<unsigned>>{short_round, short_round, short_round, long_round, long_round,
                                                  short_round}),
              waits);
}

TEST_F(WifiStation, StaticProfileAppliedOnceAndAgainAfterAStart) {
    runner->script("status", completed("Home"));
    const std::string ifconfig = "ifconfig wlan0 192.168.60.20 netmask 255.255.255.0";
    EXPECT_EQ(lines{ifconfig}, without_wpa_cli(cycle()));
    EXPECT_EQ(0, config_system().wifi_profile_index);
    EXPECT_EQ(lines{}, without_wpa_cli(cycle())) << "the same network is acted on once";
    // With a waiter that returns false the started thread does not get as far as the status check,
    // so the pending mark is still there for the direct call below.
    set_route_check_waiter([](unsigned) { return false; });
    start_wifi();
    stop_route_check();
    // Put back so that a later wait counts as completed again.
    set_route_check_waiter([](unsigned) { return true; });
    EXPECT_TRUE(wifi_check_pending());
    runner->clear();
    EXPECT_TRUE(wifi_station_check());
    EXPECT_EQ(lines{ifconfig}, without_wpa_cli(runner->lines())) << "joined again after a start";
    EXPECT_FALSE(wifi_check_pending());
}

// The rows depend on their order: the first one sets the handled SSID to Stranger, and the others,
// which are not associated, must leave it alone.
TEST_F(WifiStation, AssociationCases) {
    struct row {
        const char* what;
        std::string status;
        bool associated;
        lines commands;
        std::string handled;
    } rows[] = {
        {"no profile matches", completed("Stranger"), true, {}, "Stranger"},
        {"empty SSID", "bssid=a0:b1:c2:d3:e4:f5\nssid=\nwpa_state=COMPLETED\n", false, {}, "Stranger"},
        {"not associated", "wpa_state=ASSOCIATING\nssid=Home\n", false, {}, "Stranger"},
        {"malformed output", "wpa_state=COMPLETED", false, {}, "Stranger"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Hides the fixture's recorder, so each row starts with no recorded lines and no earlier
        // script.
        scoped_recording_runner runner;
        // An index that no row selects, so a change to it would show a wrong match.
        config_system().wifi_profile_index = 2;
        runner->script("status", r.status);
        EXPECT_EQ(r.associated, wifi_station_check());
        EXPECT_EQ(r.commands, without_wpa_cli(runner->lines()));
        EXPECT_EQ(2, config_system().wifi_profile_index);
        EXPECT_EQ(r.handled, handled_ssid());
    }
}

TEST_F(WifiStation, StaticProfileAsksForAReapply) {
    on_wifi_associated("Home", monitor);
    // A fixed address is set directly and the lease monitor is asked to apply again; the DHCP
    // profile in the next test makes no such request.
    EXPECT_TRUE(monitor.take_reapply_request());
    EXPECT_EQ(lines{"ifconfig wlan0 192.168.60.20 netmask 255.255.255.0"}, runner->lines());
}

TEST_F(WifiStation, DhcpProfileRestartsTheClientOnWlan0) {
    // A process named "udhcpc" stands for the running client of wlan0.
    const std::string link = wifi.dir() + "udhcpc";
    // The kernel names a process after the file name it was started by, so the link makes sleep
    // appear as udhcpc.
    ASSERT_EQ(0, symlink("/bin/sleep", link.c_str()));
    shell_runner sh;
    pid_t client = sh.detach_argv({link, "30"});
    ASSERT_GT(client, 1);
    // Between fork and exec the child still bears the test program's name, so the pid is of use
    // only once comm has changed.
    for (int i = 0; i < 500 && read_file("/proc/" + std::to_string(client) + "/comm") != "udhcpc\n"; ++i)
        usleep(10000);
    write_file(wifi.dir() + "pid_wlan0", std::to_string(client) + "\n");
    on_wifi_associated("Office", monitor);
    EXPECT_EQ(1, config_system().wifi_profile_index);
    EXPECT_FALSE(monitor.take_reapply_request());
    const std::string d = wifi.dir();
    // The order counts: wlan0 gets a provisional address, the client from the pid file is killed,
    // and only then does the new one start, with the same pid file.
    EXPECT_EQ((lines{"ifconfig wlan0 192.168.0.168 netmask 255.255.255.0", "kill -9 " + std::to_string(client),
                     "/sbin/udhcpc -i wlan0 -s " + d + "udhcpc.script -p " + d + "pid_wlan0 -x hostname:Encoder1"}),
              runner->lines());
    // The kill above was only recorded, so the process is still running and has to be ended here.
    sh.send_signal(client, SIGKILL);
}

}  // namespace

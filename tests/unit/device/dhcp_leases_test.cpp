/*
 * Checks how DHCP lease files turn into interface, route and resolver settings. A test sets the
 * configuration, writes lease files into a temporary directory and calls network_reapply(), then
 * compares the recorded command lines, the resolver file and the number of hook calls. The monitor
 * remembers the leases it has seen between passes, so the order of steps within a test matters.
 * Changing the configuration alone triggers nothing; request_reapply() has to come before the next
 * pass.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/config_records.h"
#include "core/file_utils.h"
#include "device/dhcp_leases.h"
#include "device/resolv_conf.h"
#include "device/udhcpc.h"
#include "platform/command_runner.h"
#include "unit/core/config_test_env.h"

namespace {

using lines = std::vector<std::string>;

int hook_calls = 0;
void count_hook() { ++hook_calls; }

// Lease files are written as the DHCP script does: a temporary file renamed
// over the old one.
class lease_test : public testing::Test {
protected:
    // Paths, hook and counter are set before the test makes its first pass. Capturing starts last
    // and keeps the monitor's messages out of the test output.
    void SetUp() override {
        char tmpl[] = "/tmp/lease_test_XXXXXX";
        dir_ = mkdtemp(tmpl);
        dir_ += "/";
        set_lease_directory(dir_);
        set_resolv_conf_path(dir_ + "resolv.conf");
        set_network_change_hook(count_hook);
        hook_calls = 0;
        testing::internal::CaptureStdout();
    }
    // Expects a capture to be running, so a test that ends it early must start another. The hook
    // and both paths are process-wide and are reset, or later tests would still use the removed
    // directory.
    void TearDown() override {
        testing::internal::GetCapturedStdout();
        set_network_change_hook(nullptr);
        set_lease_directory("");
        set_resolv_conf_path("");
        std::string cmd = "rm -rf " + dir_;
        if (system(cmd.c_str()) != 0) perror("rm");
    }
    // The address file comes last: a pass acts on a changed address, and by then the mask, route
    // and DNS files that belong to it are in place.
    void lease(const std::string& name, const std::string& ip, const std::string& mask, const std::string& route,
               const std::string& dns) {
        put(name + "_dhcp_mask", mask);
        put(name + "_dhcp_route", route);
        put(name + "_dhcp_dns", dns);
        put(name + "_dhcp_ip", ip);
    }
    // rename() swaps the file in one step, so a reader gets the old text or the new one, never
    // half of it.
    void put(const std::string& file, const std::string& text) {
        write_file(dir_ + file + ".tmp", text);
        rename((dir_ + file + ".tmp").c_str(), (dir_ + file).c_str());
    }
    std::string resolver() { return read_file(dir_ + "resolv.conf"); }

    config_test_env env_;
    scoped_recording_runner runner_;
    dhcp_lease_monitor monitor_;
    std::string dir_;
};

// The default route is removed from all three interfaces before one is added, so no old route on
// another interface competes with the new one.
const lines route_changes(const std::string& gw, const std::string& dev) {
    return {"route del default gw 0.0.0.0 dev eth0", "route del default gw 0.0.0.0 dev usb0",
            "route del default gw 0.0.0.0 dev wlan0", "route add default gw " + gw + " dev " + dev};
}

}  // namespace

// The interface gets its address before the route is added, because a gateway can only be reached
// through a configured interface.
TEST_F(lease_test, NewEthernetLeaseIsAppliedInOrderAndTheSameOneIsNot) {
    config_system().dhcp_enable = 1;
    lease("eth0", "10.0.0.7\n", "255.255.255.0\n", "10.0.0.1\n", "10.0.0.53\n10.0.0.54\n");
    network_reapply(monitor_);
    lines want = {"ifconfig eth0 10.0.0.7 netmask 255.255.255.0"};
    for (const std::string& l : route_changes("10.0.0.1", "eth0")) want.push_back(l);
    EXPECT_EQ(runner_->lines(), want);
    EXPECT_EQ(resolver(), "nameserver 10.0.0.53\nnameserver 10.0.0.54\n");
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(monitor_.default_gateway(), "10.0.0.1");

    // Rewritten with the same address (a renewal): nothing runs.
    runner_->clear();
    // The DNS list differs from the first lease too, yet nothing runs: a lease counts as new by
    // its address.
    lease("eth0", "10.0.0.7\n", "255.255.255.0\n", "10.0.0.1\n", "10.0.0.53\n");
    network_reapply(monitor_);
    EXPECT_TRUE(runner_->lines().empty());
    EXPECT_EQ(hook_calls, 1);

    // Two new leases within one second are both applied.
    lease("eth0", "10.0.0.8\n", "255.255.255.0\n", "10.0.0.1\n", "10.0.0.53\n");
    network_reapply(monitor_);
    lease("eth0", "10.0.0.9\n", "255.255.255.0\n", "10.0.0.1\n", "10.0.0.53\n");
    network_reapply(monitor_);
    EXPECT_EQ(hook_calls, 3);
    EXPECT_EQ(runner_->lines().back(), "route add default gw 10.0.0.1 dev eth0");
    // The list holds the commands of both leases since the last clear(), so the second address is
    // searched for instead of expected at a fixed place.
    bool nine = false;
    for (const std::string& l : runner_->lines()) nine |= l == "ifconfig eth0 10.0.0.9 netmask 255.255.255.0";
    EXPECT_TRUE(nine);

    // A lease file that vanished clears its text; the next lease is a change.
    unlink((dir_ + "eth0_dhcp_ip").c_str());
    // This pass merely forgets 10.0.0.9. The count rises from 3 to 4 over this pass and the next
    // together, so only one of them applied anything.
    network_reapply(monitor_);
    lease("eth0", "10.0.0.9\n", "255.255.255.0\n", "10.0.0.1\n", "10.0.0.53\n");
    network_reapply(monitor_);
    EXPECT_EQ(hook_calls, 4);
}

// With a modem lease present its gateway is installed; otherwise the configured gateway goes to
// eth0.
TEST_F(lease_test, GatewayRules) {
    config_system().g4_dev_exist = 1;
    config_system().g4_enable = 1;
    config_system().dhcp_enable = 0;
    config_system().gateway.assign("192.168.1.1");
    lease("usb0", "10.64.1.2\n", "255.255.255.0\n", "10.64.1.1\n", "10.64.0.53\n");
    network_reapply(monitor_);
    lines want = {"ifconfig usb0 10.64.1.2 netmask 255.255.255.0"};
    for (const std::string& l : route_changes("10.64.1.1", "usb0")) want.push_back(l);
    EXPECT_EQ(runner_->lines(), want);  // the modem's gateway wins over the static one
    EXPECT_EQ(monitor_.modem_address(), "10.64.1.2");
    EXPECT_EQ(monitor_.modem_gateway(), "10.64.1.1");

    // Static settings only: the static gateway; "0.0.0.0" installs nothing.
    config_system().g4_enable = 0;
    runner_->clear();
    // Switching the modem off is not a lease change, so without this request the next pass would
    // run nothing.
    monitor_.request_reapply();
    network_reapply(monitor_);
    EXPECT_EQ(runner_->lines(), route_changes("192.168.1.1", "eth0"));
    config_system().gateway.assign("0.0.0.0");
    runner_->clear();
    monitor_.request_reapply();
    network_reapply(monitor_);
    EXPECT_TRUE(runner_->lines().empty());
    // One call from the new modem lease and two from the forced passes make 3, even though the
    // last pass ran no command.
    EXPECT_EQ(hook_calls, 3);  // each forced re-apply reopens discovery
}

TEST_F(lease_test, DnsOrders) {
    config_system().g4_dev_exist = 1;
    config_system().g4_enable = 1;
    config_system().wifi_dev_exist = 1;
    config_system().wifi_enable = 1;
    config_system().wifi_ap_mode = 1;  // access point: no station routes
    config_system().dhcp_enable = 0;
    config_system().dns0.assign("8.8.8.8");
    config_system().dns1.assign("");
    lease("usb0", "10.64.1.2\n", "255.255.255.0\n", "10.64.1.1\n", "10.64.0.53\n");
    lease("wlan0", "192.168.8.20\n", "255.255.255.0\n", "192.168.8.1\n", "192.168.8.53\n");
    // The index is the value of g4_dns_order. Orders 0 and 2 put the wired server last, 1 and 3
    // put it first; 2 and 3 also list the modem's gateway right after the modem's own server. The
    // wlan0 servers take part although the access point mode keeps its routes out.
    const char* want[] = {
        "nameserver 10.64.0.53\nnameserver 192.168.8.53\nnameserver 8.8.8.8\n",
        "nameserver 8.8.8.8\nnameserver 10.64.0.53\nnameserver 192.168.8.53\n",
        "nameserver 10.64.0.53\nnameserver 10.64.1.1\nnameserver 192.168.8.53\nnameserver 8.8.8.8\n",
        "nameserver 8.8.8.8\nnameserver 10.64.0.53\nnameserver 10.64.1.1\nnameserver 192.168.8.53\n",
    };
    for (uint32_t order = 0; order < 4; ++order) {
        config_system().g4_dns_order = order;
        // The leases stay the same through the loop, so each new order needs a forced pass to
        // reach the resolver file.
        monitor_.request_reapply();
        network_reapply(monitor_);
        EXPECT_EQ(resolver(), want[order]) << order;
    }
    // dns0 with an empty dns1: the wired part ends in an empty line, left out.
    config_system().g4_dns_order = 1;
    monitor_.apply_dns();
    // The merged text keeps the empty line for dns1; it is dropped when the resolver file is
    // written, as the expected texts above show.
    EXPECT_EQ(monitor_.merged_dns(), "8.8.8.8\n\n10.64.0.53\n192.168.8.53\n");
}

TEST_F(lease_test, ForcedReapplyAndWifiAddress) {
    config_system().wifi_dev_exist = 1;
    config_system().wifi_enable = 0;
    // A switched-off adapter reports 0.0.0.0. Once it is on as a station with DHCP off, the
    // address comes from the selected profile.
    EXPECT_EQ(monitor_.wifi_address(), "0.0.0.0");
    config_system().wifi_enable = 1;
    config_system().wifi_ap_mode = 0;
    config_system().wifi_profile_index = 0;
    config_system().profiles[0].dhcp_enable = 0;
    config_system().profiles[0].ip.assign("192.168.0.168");
    EXPECT_EQ(monitor_.wifi_address(), "192.168.0.168");

    // Nothing changed: no command; asked for: one full re-apply, once.
    config_system().wifi_enable = 0;
    network_reapply(monitor_);
    EXPECT_TRUE(runner_->lines().empty());
    // The request is used up by one pass: the pass after it leaves the hook count at 1.
    EXPECT_TRUE(monitor_.request_reapply());
    network_reapply(monitor_);
    EXPECT_EQ(runner_->lines(), route_changes("192.168.1.1", "eth0"));
    // The test sets neither server, so both come from the configuration the fixture starts with.
    EXPECT_EQ(resolver(), "nameserver 8.8.8.8\nnameserver 192.168.1.1\n");
    EXPECT_EQ(hook_calls, 1);
    network_reapply(monitor_);
    EXPECT_EQ(hook_calls, 1);
}

TEST_F(lease_test, MalformedLeaseValuesAreLeftOut) {
    config_system().dhcp_enable = 1;
    lease("eth0", "10.0.0.7; reboot\n", "255.255.255.0\n", "10.0.0.1 x\n", "10.0.0.53\nbad\n");
    network_reapply(monitor_);
    EXPECT_TRUE(runner_->lines().empty());  // no ifconfig, no route change
    EXPECT_EQ(resolver(), "nameserver 10.0.0.53\n");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("is not an IPv4 address; left out"), std::string::npos);
    // The check above ended the capture from SetUp(), and TearDown() needs one to end.
    testing::internal::CaptureStdout();
}

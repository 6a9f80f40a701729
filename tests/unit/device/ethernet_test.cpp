/*
 * Checks the wired network setup: address text forms, default route, MAC change, alias address,
 * resolver file and the DHCP client's pid file. The code under test sends its commands to a
 * recording runner and reads interface state from a fake, so tests compare command lines and leave
 * the machine's network alone. Settings come from the shared configuration, which tests change
 * before each call. The pid file test is the exception in that it starts real processes, because
 * their names are looked up in /proc.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/config_records.h"
#include "core/file_utils.h"
#include "device/ethernet.h"
#include "device/resolv_conf.h"
#include "device/udhcpc.h"
#include "platform/command_runner.h"
#include "unit/core/config_test_env.h"
#include "unit/device/fake_interfaces.h"

namespace {

using lines = std::vector<std::string>;

// A temporary directory for the resolver file and the pid files.
class network_test : public testing::Test {
protected:
    // The fake card gets the same MAC as the configuration, so start_network() finds nothing to
    // change and its command list has no MAC commands.
    void SetUp() override {
        char tmpl[] = "/tmp/network_test_XXXXXX";
        dir_ = mkdtemp(tmpl);
        dir_ += "/";
        set_resolv_conf_path(dir_ + "resolv.conf");
        set_lease_directory(dir_);
        config_system().mac.assign("26:99:63:1F:9C:33");
        config_system().hostname.assign("Encoder1");
        unsigned char mac[6] = {0x26, 0x99, 0x63, 0x1f, 0x9c, 0x33};
        nic_["eth0"].has_mac = true;
        std::memcpy(nic_["eth0"].mac, mac, 6);
        testing::internal::CaptureStdout();
    }
    void TearDown() override {
        testing::internal::GetCapturedStdout();
        set_resolv_conf_path("");
        set_lease_directory("");
        std::string cmd = "rm -rf " + dir_;
        if (system(cmd.c_str()) != 0) perror("rm");
    }
    // What was printed so far; capturing goes on.
    std::string printed() {
        // Fetching the output ends the capture, so a new one starts at once; TearDown() needs it
        // too.
        std::string out = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        return out;
    }

    config_test_env env_;
    scoped_recording_runner runner_;
    scoped_fake_interfaces nic_;
    std::string dir_;
};

}  // namespace

TEST(NetworkText, Ipv4FormsAndGuesses) {
    EXPECT_EQ(ipv4_from_string("192.168.1.168").value, 0xc0a801a8u);
    EXPECT_EQ(ipv4_to_string(ipv4_host{0xc0a801a8u}), "192.168.1.168");
    EXPECT_EQ(ipv4_from_string("10.1").value, 0x0a010000u);  // missing parts count as 0
    ipv4_socket a{htonl(0xc0a801a8u)};
    EXPECT_EQ(in_addr_to_string(a), "192.168.1.168");
    // The guess keeps the first three parts and puts 1 in the last.
    EXPECT_EQ(guess_gateway(a), "192.168.1.1");
    // The two forms are different types: ipv4_to_string(a) does not compile.
    static_assert(!std::is_convertible<ipv4_socket, ipv4_host>::value, "forms must not mix");

    // Laid out like the kernel's /proc/net/route. Addresses are hex numbers in the byte order of a
    // little-endian machine, so 0100000A reads backwards as 0A, 00, 00, 01, which is 10.0.0.1.
    const std::string table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "usb0\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
        "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    ipv4_socket gw{7};
    EXPECT_TRUE(parse_default_gateway(table, "usb0", gw));
    EXPECT_EQ(in_addr_to_string(gw), "10.0.0.1");
    // That line is the local network's route with gateway 0. The real default gateway stands one
    // line further down and isn't reached, so a true result can still come with a gateway of 0.
    EXPECT_TRUE(parse_default_gateway(table, "eth0", gw));  // the first eth0 line, as it comes
    EXPECT_EQ(gw.value, 0u);
    // A value no row contains, to show that a miss doesn't write the output.
    gw.value = 7;
    EXPECT_FALSE(parse_default_gateway(table, "wlan0", gw));
    EXPECT_EQ(gw.value, 7u);
}

TEST_F(network_test, StartNetworkStaticAndDhcp) {
    nic_["eth0"].ip = "192.168.1.168";
    start_network();
    // The old network route goes first, then the address is set while the interface is down, and
    // the default route follows once it is up, since the kernel drops an interface's routes when
    // it goes down.
    lines want = {"route del -net 192.168.1.0 netmask 255.255.255.0",
                  "ifconfig eth0 down",
                  "ifconfig eth0 192.168.1.168 netmask 255.255.255.0",
                  "ifconfig eth0 up",
                  "route del default gw 0.0.0.0 dev eth0",
                  "route add default gw 192.168.1.1 dev eth0"};
    EXPECT_EQ(runner_->lines(), want);
    EXPECT_EQ(read_file(dir_ + "resolv.conf"), "nameserver 8.8.8.8\nnameserver 192.168.1.1\n");

    runner_->clear();
    config_system().dhcp_enable = 1;
    config_system().hostname.assign("Encoder1");
    start_network();
    // With DHCP on, the static commands still run first and the client is started after them, so
    // the same list is extended by one line.
    want.push_back("/sbin/udhcpc -i eth0 -s " + dir_ + "udhcpc.script -p " + dir_ + "pid_eth0 -x hostname:Encoder1");
    EXPECT_EQ(runner_->lines(), want);
    EXPECT_EQ(runner_->calls().back().kind, 'a');  // an argument vector, no shell
    // The quotes appear only in the printed form; the recorded command has none, as its arguments
    // go to the program without a shell to strip them.
    EXPECT_NE(printed().find("-x \"hostname:Encoder1\"\n"), std::string::npos);
}

TEST_F(network_test, DefaultRoute) {
    struct row {
        const char* what;
        std::string gateway, interface_ip;
        // A nonzero value is scripted as the answer to adding the row's own gateway; the retry
        // with the guessed gateway is a different command line and isn't affected.
        int add_status;
        lines want;
        std::string gateway_after;
    } rows[] = {
        {"gateway set", "10.0.0.254", "10.0.0.5", 0,
         {"route del default gw 0.0.0.0 dev eth0", "route add default gw 10.0.0.254 dev eth0"}, "10.0.0.254"},
        {"0.0.0.0 guessed from the interface", "0.0.0.0", "192.168.5.20", 0,
         {"route del default gw 0.0.0.0 dev eth0", "route add default gw 192.168.5.1 dev eth0"}, "192.168.5.1"},
        {"0.0.0.0 without an address", "0.0.0.0", "", 0,
         {"route del default gw 0.0.0.0 dev eth0",
          "route add -net 255.255.255.255 netmask 255.255.255.255 dev eth0 metric 1"},
         "0.0.0.0"},
        {"refused route retried with the guess", "172.16.0.1", "192.168.5.20", 256,
         {"route del default gw 0.0.0.0 dev eth0", "route add default gw 172.16.0.1 dev eth0",
          "route add default gw 192.168.5.1 dev eth0"},
         "172.16.0.1"},
        {"refused route, no address to guess from", "172.16.0.1", "", 256,
         {"route del default gw 0.0.0.0 dev eth0", "route add default gw 172.16.0.1 dev eth0"}, "172.16.0.1"},
    };
    for (const row& r : rows) {
        runner_->clear();
        // A new recorder for each row, so that a scripted refusal doesn't carry over to the next
        // one.
        scoped_recording_runner runner;
        if (r.add_status) runner->script("route add default gw " + r.gateway, "", r.add_status);
        nic_["eth0"].ip = r.interface_ip;
        // Assigned anew in each row because the call may overwrite it, as the second row does with
        // 192.168.5.1.
        config_system().gateway.assign(r.gateway);
        apply_default_route(config_system(), "eth0");
        EXPECT_EQ(runner->lines(), r.want) << r.what;
        EXPECT_EQ(config_system().gateway.get(), r.gateway_after) << r.what;
    }
}

// A MAC change takes the interface down and up again, so it must not happen without need: an
// all-zero address, the present one in another case and a malformed text all lead to no command.
TEST_F(network_test, MacAndAlias) {
    struct mac_row {
        const char* what;
        std::string mac;
        bool commands;
    } macs[] = {
        {"all zero", "00:00:00:00:00:00", false},
        {"same MAC in other case", "26:99:63:1f:9c:33", false},
        {"new MAC", "26:99:63:1f:9c:34", true},
        {"'-' separators left out", "26-99-63-1f-9c-34", false},
    };
    // Commands are only recorded, so the fake card keeps its address and each row is compared with
    // the same 26:99:63:1f:9c:33.
    for (const mac_row& r : macs) {
        scoped_recording_runner runner;
        change_mac_address(r.mac, "eth0");
        lines want;
        if (r.commands) want = {"ifconfig eth0 down", "ifconfig eth0 hw ether " + r.mac, "ifconfig eth0 up"};
        EXPECT_EQ(runner->lines(), want) << r.what;
    }
    std::string out = printed();
    EXPECT_NE(out.find("eth0:26:99:63:1F:9C:33->26:99:63:1f:9c:34\n"), std::string::npos);
    // The row with the same MAC in other case must not announce a change either.
    EXPECT_EQ(out.find("eth0:26:99:63:1F:9C:33->26:99:63:1f:9c:33"), std::string::npos);
    EXPECT_NE(out.find("network: mac \"26-99-63-1f-9c-34\" is not a MAC address; left out"), std::string::npos);

    struct alias_row {
        const char* what;
        uint32_t enable;
        std::string alias;
        bool added;
    } aliases[] = {
        {"alias on", 1, "10.9.9.9", true},
        {"alias off", 0, "10.9.9.9", false},
        {"alias 0.0.0.0", 1, "0.0.0.0", false},
        {"alias equal to ip", 1, "192.168.1.168", false},
        {"malformed alias", 1, "10.9.9", false},
    };
    for (const alias_row& r : aliases) {
        scoped_recording_runner runner;
        config_system().additional_enable = r.enable;
        config_system().additional_ip.assign(r.alias);
        apply_ethernet_settings(config_system(), "eth0");
        bool added = false;
        // The call issues the other Ethernet commands as well, so the alias line is searched for
        // and the rest ignored.
        for (const std::string& l : runner->lines())
            if (l == "ifconfig eth0:0 " + r.alias + " netmask 255.255.255.0") added = true;
        EXPECT_EQ(added, r.added) << r.what;
    }
}

// An empty first server means there is nothing to write, and the file stays as it is even if the
// second one is valid. A malformed server is merely left out: "1.1.1" leaves the first alone in
// the file, and a bad first one leaves 9.9.9.9.
TEST_F(network_test, ResolverFile) {
    std::string path = dir_ + "resolv.conf";
    write_static_resolv_conf("8.8.8.8", "");
    EXPECT_EQ(read_file(path), "nameserver 8.8.8.8\n");
    write_static_resolv_conf("", "1.1.1.1");
    EXPECT_EQ(read_file(path), "nameserver 8.8.8.8\n");  // untouched
    write_static_resolv_conf("8.8.8.8", "1.1.1");
    EXPECT_EQ(read_file(path), "nameserver 8.8.8.8\n");
    write_static_resolv_conf("8.8.8.8; rm -rf /", "9.9.9.9");
    EXPECT_EQ(read_file(path), "nameserver 9.9.9.9\n");
    EXPECT_EQ(resolv_conf_text({"8.8.8.8", "", "x", "1.1.1.1"}), "nameserver 8.8.8.8\nnameserver 1.1.1.1\n");
}

// A pid file can outlive its process and the number may since belong to another program, so a
// process is killed only if its name is udhcpc. That takes one process with the name and one
// without.
TEST_F(network_test, DhcpClientPidFiles) {
    // A process named "udhcpc" that is ours to kill, and one that is not.
    std::string link = dir_ + "udhcpc";
    // The kernel names a process after the file it was started by, so sleep run through this link
    // shows up as udhcpc.
    ASSERT_EQ(symlink("/bin/sleep", link.c_str()), 0);
    // A real runner, used directly to start and end the two processes, while stop_udhcpc() below
    // still goes to a recorder.
    shell_runner sh;
    pid_t client = sh.detach_argv({link, "30"});
    pid_t other = sh.detach_argv({"/bin/sleep", "30"});
    ASSERT_GT(client, 1);
    ASSERT_GT(other, 1);
    // The name changes only when the child has started the new program, which may be after
    // detach_argv() returns. The loop waits up to 500 * 10 ms = 5 seconds.
    for (int i = 0; i < 500 && read_file("/proc/" + std::to_string(client) + "/comm") != "udhcpc\n"; ++i)
        usleep(10000);
    // Text that isn't entirely a number reads as 0, meaning no client; leading zeros and the line
    // end are accepted, so "0012\r\n" gives 12. Pid 1 is read but not killed.
    struct row {
        std::string content;
        pid_t pid;
        bool killed;
    } rows[] = {
        {"-1", 0, false},       {"1\n", 1, false}, {"12abc", 0, false}, {"", 0, false}, {"0012\r\n", 12, false},
        {std::to_string(other) + "\n", other, false}, {std::to_string(client) + "\n", client, true},
    };
    for (const row& r : rows) {
        write_file(dir_ + "pid_eth0", r.content);
        EXPECT_EQ(read_udhcpc_pid("eth0"), r.pid) << r.content;
        // The kill is recorded, not carried out, so the client is still running after the loop.
        scoped_recording_runner runner;
        stop_udhcpc("eth0");
        lines want;
        if (r.killed) want = {"kill -9 " + std::to_string(client)};
        EXPECT_EQ(runner->lines(), want) << r.content;
    }
    unlink((dir_ + "pid_eth0").c_str());
    // A missing file gives the same 0 as an unreadable number, so callers need no separate check.
    EXPECT_EQ(read_udhcpc_pid("eth0"), 0);
    // Both processes would otherwise go on sleeping for the rest of their 30 seconds.
    sh.send_signal(client, SIGKILL);
    sh.send_signal(other, SIGKILL);
}

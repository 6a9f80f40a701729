#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "device/dhcp_leases.h"
#include "device/ping_check.h"
#include "platform/command_runner.h"
#include "unit/device/pty_pair.h"

namespace {

ping_targets test_targets() {
    ping_targets t;
    t.web_hosts = {"web-a.test", "web-b.test"};
    t.dns_servers = {"10.9.0.1", "10.9.0.2"};
    t.host_pause_ms = 0;
    t.dns_pause_ms = 0;
    return t;
}

struct targets_guard {
    targets_guard() { set_ping_targets(test_targets()); }
    ~targets_guard() { set_ping_targets(default_ping_targets()); }
};

std::string probe(const char* host) { return std::string("ping ") + host + " -4 -c 2 -W 2"; }

int run_check(dhcp_lease_monitor& monitor) {
    ping_status check(monitor);
    EXPECT_EQ(-1, check.value());
    check.start();
    wait_for([&] { return check.value() != -1; });
    return check.value();
}

}  // namespace

TEST(PingCheck, Ladder) {
    const struct {
        const char* what;
        std::vector<const char*> answering;
        const char* gateway;
        int result;
        std::vector<const char*> probed;
    } rows[] = {
        {"a name answers", {"web-b.test"}, "10.9.0.254", 1, {"web-a.test", "web-b.test"}},
        {"names fail, a DNS address answers",
         {"10.9.0.2"},
         "10.9.0.254",
         2,
         {"web-a.test", "web-b.test", "10.9.0.1", "10.9.0.2"}},
        {"only the gateway answers",
         {"10.9.0.254"},
         "10.9.0.254",
         3,
         {"web-a.test", "web-b.test", "10.9.0.1", "10.9.0.2", "10.9.0.254"}},
        {"nothing answers", {}, "10.9.0.254", 4, {"web-a.test", "web-b.test", "10.9.0.1", "10.9.0.2", "10.9.0.254"}},
        {"no gateway text", {}, "", 4, {"web-a.test", "web-b.test", "10.9.0.1", "10.9.0.2"}},
        {"malformed gateway is not probed", {}, "1.2.3.4;reboot", 4,
         {"web-a.test", "web-b.test", "10.9.0.1", "10.9.0.2"}},
    };
    targets_guard targets;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        scoped_recording_runner runner;
        for (const char* host : r.answering) runner->script(probe(host), "", 0);
        runner->script("ping ", "", 256);
        dhcp_lease_monitor monitor;
        monitor.set_default_gateway(r.gateway);
        testing::internal::CaptureStdout();
        EXPECT_EQ(r.result, run_check(monitor));
        testing::internal::GetCapturedStdout();
        std::vector<std::string> expected;
        for (const char* host : r.probed) expected.push_back(probe(host));
        EXPECT_EQ(expected, runner->lines());
    }
}

namespace {

// Holds every "ping" until released, so a check stays running.
class gated_runner : public recording_runner {
public:
    int run(const std::string& command) override {
        std::unique_lock<std::mutex> g(lock_);
        changed_.wait(g, [&] { return open_; });
        g.unlock();
        recording_runner::run(command);
        return 256;
    }
    void release() {
        std::lock_guard<std::mutex> g(lock_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

}  // namespace

TEST(PingCheck, StartWhileRunningIsIgnoredAndTheNextJoins) {
    targets_guard targets;
    auto runner = std::make_shared<gated_runner>();
    auto previous = set_command_runner(runner);
    dhcp_lease_monitor monitor;
    {
        ping_status check(monitor);
        testing::internal::CaptureStdout();
        check.start();
        ASSERT_TRUE(wait_for([] { return count_threads("ping") == 1; }));
        check.start();  // still running: nothing
        check.start();
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
        runner->release();
        ASSERT_TRUE(wait_for([&] { return check.value() == 4; }));
        ASSERT_TRUE(wait_for([] { return count_threads("ping") == 0; }));
        testing::internal::CaptureStdout();
        check.start();
        EXPECT_EQ("ping done 0\n", testing::internal::GetCapturedStdout());
    }  // the destructor waits for the second check
    set_command_runner(previous);
    EXPECT_EQ(8u, runner->lines().size());  // two checks of four probes each
}

TEST(PingCheck, MalformedHostsAreNotProbed) {
    scoped_recording_runner runner;
    for (const char* host : {"", "-f", "a;reboot", "a b", "$(id)", "host\n"}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, ping_host(host)) << host;
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("not probed"));
    }
    EXPECT_TRUE(runner->lines().empty());
    EXPECT_EQ(0, ping_host("gw-1.example"));
    EXPECT_EQ(std::vector<std::string>{probe("gw-1.example")}, runner->lines());
}

TEST(PingCheck, ValueBeforeAnyCheck) { EXPECT_EQ(-1, ping_status_value()); }

TEST(InetChecksum, KnownVectors) {
    const struct {
        std::vector<uint8_t> bytes;
        uint8_t stored[2];  // as it lands in the packet
    } rows[] = {
        {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, {0x22, 0x0d}},  // RFC 1071's example
        {{0x01, 0x02, 0x03}, {0xfb, 0xfd}},                                // odd length: 0x0102 + 0x0300
        {{0xff}, {0x00, 0xff}},
        {{}, {0xff, 0xff}},
        {{0xff, 0xff, 0xff, 0xff}, {0x00, 0x00}},  // carries folded
        // An echo request header (type 8, id 0x1234, seq 1) with 4 zero bytes.
        {{0x08, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x01, 0, 0, 0, 0}, {0xe5, 0xca}},
    };
    for (const auto& r : rows) {
        const uint16_t sum = inet_checksum(r.bytes.data(), r.bytes.size());
        uint8_t stored[2];
        memcpy(stored, &sum, 2);
        EXPECT_EQ(r.stored[0], stored[0]) << r.bytes.size();
        EXPECT_EQ(r.stored[1], stored[1]) << r.bytes.size();
    }
    // A packet with its checksum in place sums to zero.
    uint8_t packet[48] = {8, 0, 0, 0, 0xab, 0xcd, 0, 7};
    const uint16_t sum = inet_checksum(packet, sizeof packet);
    memcpy(packet + 2, &sum, 2);
    EXPECT_EQ(0, inet_checksum(packet, sizeof packet));
}

TEST(IcmpPing, UnresolvableNameAtOnceInSandbox) {
    // ".invalid" never resolves (RFC 6761); the sandbox has no route off the
    // machine for a resolver query either.
    EXPECT_EQ(-2, icmp_ping("no-such-host.invalid", 60000));
    EXPECT_EQ(-2, icmp_ping(nullptr, 60000));
}

// Inside the sandbox: loopback answers; 192.168.1.77 on the sandbox's eth0
// subnet has no host behind it (the link's far end holds no address).
TEST(IcmpPing, AnswersAndSilenceInSandbox) {
    EXPECT_EQ(0, icmp_ping("127.0.0.1", 2000));
    EXPECT_EQ(0, icmp_ping("localhost", 2000));
    // Loopback pings of another thread reach this raw socket too; none of
    // them is the silent host's reply.
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop) icmp_ping("127.0.0.1", 200);
    });
    EXPECT_EQ(-1, icmp_ping("192.168.1.77", 1000));
    // Long enough for the failed address resolution (about 3 s), whose
    // unreachable report is no answer either.
    EXPECT_EQ(-1, icmp_ping("192.168.1.77", 4500));
    stop = true;
    other.join();
}

// The ladder with busybox ping inside the sandbox. Loopback addresses answer;
// 192.168.1.77 and .78 on the sandbox's eth0 subnet have no host behind them;
// ".invalid" names never resolve.
TEST(PingCheck, LadderWithRealPingInSandbox) {
    FILE* hosts = fopen("/etc/hosts", "a");
    ASSERT_NE(nullptr, hosts);
    fputs("127.0.0.7 answering-web.test\n", hosts);
    fclose(hosts);
    auto previous = set_command_runner(std::make_shared<shell_runner>());
    const struct {
        const char* what;
        std::vector<std::string> names, addresses;
        const char* gateway;
        int result;
    } rows[] = {
        {"a name from the hosts file answers", {"answering-web.test"}, {"192.168.1.77"}, "", 1},
        {"unresolvable names, an address answers", {"gone-a.invalid", "gone-b.invalid"}, {"192.168.1.77", "127.0.0.9"},
         "", 2},
        {"only the gateway answers", {"gone-a.invalid"}, {"192.168.1.78"}, "127.0.0.1", 3},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ping_targets t;
        t.web_hosts = r.names;
        t.dns_servers = r.addresses;
        set_ping_targets(t);
        dhcp_lease_monitor monitor;
        monitor.set_default_gateway(r.gateway);
        ping_status check(monitor);
        check.start();
        // Each silent address takes ping's two 2-second waits.
        EXPECT_TRUE(wait_for([&] { return check.value() != -1; }) ||
                    wait_for([&] { return check.value() != -1; }));
        EXPECT_EQ(r.result, check.value());
    }
    set_ping_targets(default_ping_targets());
    set_command_runner(previous);
}

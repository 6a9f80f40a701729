// The UDP sender against loopback receivers; the tests that join or send to
// multicast groups run only inside the sandbox ("InSandbox").
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/config_records.h"
#include "outputs/udp_sender.h"
#include "unit/core/config_test_env.h"
#include "unit/outputs/loopback_sockets.h"

namespace {

using clock_type = std::chrono::steady_clock;

class udp_sender_test : public ::testing::Test {
protected:
    config_test_env config_;
    std::vector<uint8_t> datagram(uint8_t n, size_t size = 1316) { return std::vector<uint8_t>(size, n); }
    int int_option(int fd, int level, int name) {
        int v = -1;
        socklen_t n = sizeof v;
        getsockopt(fd, level, name, &v, &n);
        return v;
    }
    int ttl_option(int fd) {
        unsigned char t = 0;
        socklen_t n = sizeof t;
        getsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &t, &n);
        return t;
    }
};

// Under 1000 bit/s nothing is paced: each datagram leaves from the caller.
TEST_F(udp_sender_test, unpaced_sends_from_the_caller) {
    udp_receiver rx;
    udp_sender u;
    ASSERT_TRUE(u.open(nullptr, 0));
    u.set_rate(999);
    u.start("127.0.0.1", rx.port(), 64);
    for (uint8_t i = 0; i < 5; ++i) {
        const auto d = datagram(i, 100 + i);
        u.push(d.data(), int(d.size()));
        EXPECT_EQ(u.queued(), 0u);
    }
    ASSERT_TRUE(rx.wait_count(5));
    EXPECT_EQ(rx.sizes(), (std::vector<size_t>{100, 101, 102, 103, 104}));
    u.stop();
    EXPECT_EQ(u.socket_fd(), -1);
}

// Paced: every datagram arrives unchanged and in order, and the last one
// cannot leave before 299 intervals after they were all pushed at once.
TEST_F(udp_sender_test, paced_datagrams_arrive_in_order) {
    udp_receiver rx;
    udp_sender u;
    ASSERT_TRUE(u.open(nullptr, 0));
    u.set_rate(8000000);
    testing::internal::CaptureStdout();
    u.start("127.0.0.1", rx.port(), 64);
    const auto t0 = clock_type::now();
    for (int i = 0; i < 300; ++i) {
        const auto d = datagram(uint8_t(i));
        u.push(d.data(), int(d.size()));
    }
    ASSERT_TRUE(rx.wait_count(300));
    const auto elapsed = clock_type::now() - t0;
    u.stop();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("flow_kbps:8000\ninterval_us:1216\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("udp_sender_thread is running"), std::string::npos);
    const auto got = rx.datagrams();
    ASSERT_EQ(got.size(), 300u);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(got[i], datagram(uint8_t(i))) << i;
    EXPECT_GE(elapsed, std::chrono::microseconds(299 * 1216));
}

TEST_F(udp_sender_test, queue_holds_8000_datagrams) {
    udp_sender u;
    ASSERT_TRUE(u.open(nullptr, 0));
    u.set_rate(8000000);  // paced, but no thread started
    const auto d = datagram(1, 188);
    for (int i = 0; i < 8000; ++i) u.push(d.data(), int(d.size()));
    EXPECT_EQ(u.queued(), 8000u);
    u.push(d.data(), int(d.size()));
    EXPECT_EQ(u.queued(), 8000u);
    u.stop();
}

// The stop ends the thread within its 100-ms join even with a slow rate and
// a full queue, and nothing is sent after it (the socket is closed only
// after the thread ended).
TEST_F(udp_sender_test, nothing_is_sent_after_stop) {
    udp_receiver rx;
    udp_sender u;
    ASSERT_TRUE(u.open(nullptr, 0));
    u.set_rate(100000);  // 100 kbit/s: one datagram every 105 ms
    u.start("127.0.0.1", rx.port(), 64);
    const auto d = datagram(7);
    for (int i = 0; i < 50; ++i) u.push(d.data(), int(d.size()));
    ASSERT_TRUE(rx.wait_count(2));
    testing::internal::CaptureStdout();
    u.stop();
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("is running"), std::string::npos);
    EXPECT_EQ(u.socket_fd(), -1);
    const size_t at_stop = rx.sizes().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(rx.sizes().size(), at_stop);
    EXPECT_EQ(u.queued(), 0u);  // emptied by the ending thread
}

// Option choice by destination, read back from the socket; nothing sent.
TEST_F(udp_sender_test, broadcast_for_addresses_outside_the_groups) {
    for (const char* dest : {"224.0.0.251", "192.168.1.20"}) {
        SCOPED_TRACE(dest);
        udp_sender u;
        ASSERT_TRUE(u.open(nullptr, 0));
        u.set_rate(8000000);
        u.start(dest, 1234, 300);
        EXPECT_EQ(int_option(u.socket_fd(), SOL_SOCKET, SO_BROADCAST), 1);
        EXPECT_EQ(ttl_option(u.socket_fd()), 300 & 0xff);
        u.stop();
    }
}

// A destination that does not resolve leaves the earlier one in force.
TEST_F(udp_sender_test, unresolvable_destination_keeps_the_last) {
    udp_receiver rx;
    udp_sender u;
    u.open(nullptr, 0);
    u.set_rate(0);
    u.start("127.0.0.1", rx.port(), 64);
    u.stop();
    u.open(nullptr, 0);
    testing::internal::CaptureStderr();
    u.start("", rx.port() + 1, 64);  // empty: fails without asking a name server
    testing::internal::GetCapturedStderr();
    const auto d = datagram(3, 50);
    u.push(d.data(), int(d.size()));
    EXPECT_TRUE(rx.wait_count(1));
    u.stop();
}

// Inside the sandbox: a group address is joined (not broadcast) and its
// datagrams reach a member on loopback.
TEST_F(udp_sender_test, MulticastGroupInSandbox) {
    const int member = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(member, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(21234);
    inet_pton(AF_INET, "239.1.1.1", &a.sin_addr);
    ASSERT_EQ(bind(member, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ip_mreq m{};
    m.imr_multiaddr = a.sin_addr;
    setsockopt(member, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);

    udp_sender u;
    ASSERT_TRUE(u.open(nullptr, 0));
    u.set_rate(8000000);
    u.start("239.1.1.1", 21234, 1);
    EXPECT_EQ(int_option(u.socket_fd(), SOL_SOCKET, SO_BROADCAST), 0);
    std::ifstream igmp("/proc/net/igmp");
    std::stringstream text;
    text << igmp.rdbuf();
    EXPECT_NE(text.str().find("010101EF"), std::string::npos) << text.str();
    const auto d = datagram(9);
    u.push(d.data(), int(d.size()));
    pollfd p{member, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    std::vector<uint8_t> got(2000);
    EXPECT_EQ(recv(member, got.data(), got.size(), 0), 1316);
    u.stop();
    close(member);
}

}  // namespace

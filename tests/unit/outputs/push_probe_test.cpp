// The push URL probe: which server a URL names, its gates, and the TCP
// connection against loopback stand-ins of a server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/config_records.h"
#include "outputs/push_probe.h"
#include "unit/core/config_test_env.h"
#include "unit/outputs/loopback_sockets.h"

namespace {

using clock_type = std::chrono::steady_clock;

push_probe_context after_start(int limit_ms = 3000) {
    push_probe_context c;
    c.uptime = 25;
    c.limit_ms = limit_ms;
    return c;
}

std::string url_to(int port) { return "rtmp://127.0.0.1:" + std::to_string(port) + "/live/0"; }

TEST(push_probe, server_of_a_push_url) {
    struct {
        const char* url;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"rtmp://192.168.1.169/live/0", true, "192.168.1.169", 1935},
        // User information with a ":" of its own is dropped.
        {"rtmp://user:secret@10.0.0.5:1936/live", true, "10.0.0.5", 1936},
        {"rtsp://10.0.0.5/live/1", true, "10.0.0.5", 554},
        {"rtmps://live.example.invalid/app", true, "live.example.invalid", 1935},
        {"rtmpt://10.0.0.5:/app", true, "10.0.0.5", 1935},
        {"RTSP://10.0.0.5:8554/x", true, "10.0.0.5", 8554},
        {"Rtmp://a.invalid", true, "a.invalid", 1935},
        // The scheme counts only at the start: output 2 connects to "a".
        {"rtmp://a.invalid/app/rtsp://b.invalid:99", true, "a.invalid", 1935},
        {"http://a.invalid/rtmp://b.invalid", false, "", 0},
        {"srt://10.0.0.5:9000", false, "", 0},
        {"rtmp:///live", false, "", 0},
        {"rtmp://user@:1935/live", false, "", 0},
        {"rtmp://", false, "", 0},
        {"", false, "", 0},
        {nullptr, false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url ? c.url : "(none)");
        push_server s;
        ASSERT_EQ(parse_push_url(c.url, s), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.port, c.port);
    }
}

// Before the program has run 25 s, or while the modem route has no
// connection, nothing touches the network.
TEST(push_probe, gates_answer_without_a_connection) {
    config_test_env env;
    loopback_listener server;
    push_probe_context early = after_start();
    early.uptime = 24;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(probe_push_url(url_to(server.port()).c_str(), early));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(server.pending(100));

    config_system().g4_dev_exist = 1;
    config_system().g4_enable = 1;
    push_probe_context modem = push_probe_context_now(nullptr);
    EXPECT_TRUE(modem.modem_blocks);  // the modem is not online
    modem.uptime = 100;
    EXPECT_FALSE(probe_push_url(url_to(server.port()).c_str(), modem));
    EXPECT_FALSE(server.pending(100));
    config_system().g4_enable = 0;
    EXPECT_FALSE(push_probe_context_now(nullptr).modem_blocks);
}

TEST(push_probe, connects_and_reports_the_server) {
    loopback_listener server;
    testing::internal::CaptureStdout();
    const bool reached = probe_push_url(url_to(server.port()).c_str(), after_start());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(reached);
    EXPECT_TRUE(server.pending(1000));
    EXPECT_EQ(out.rfind("push:127.0.0.1," + std::to_string(server.port()) + "\ncloseso" "cket ", 0), 0u) << out;

    const int closed = closed_loopback_port();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(probe_push_url(("rtsp://127.0.0.1:" + std::to_string(closed) + "/live/1").c_str(), after_start()));
    const std::string refused = testing::internal::GetCapturedStdout();
    EXPECT_NE(refused.find("push:127.0.0.1," + std::to_string(closed) + "\n"), std::string::npos);
    EXPECT_NE(refused.find("closesocket "), std::string::npos);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(probe_push_url("rtmp://127.0.0.1:70000/live", after_start()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "push:127.0.0.1,70000\n");
}

// A server that never answers: the probe gives up at its limit, and at once
// when the stream stops. The margins are seconds against limits of 60 s.
TEST(push_probe, unanswered_connect_is_bounded) {
    loopback_listener hole(0);
    ASSERT_TRUE(hole.fill_accept_queue());
    const std::string url = url_to(hole.port());

    auto start = clock_type::now();
    EXPECT_FALSE(probe_push_url(url.c_str(), after_start(300)));
    EXPECT_LT(clock_type::now() - start, std::chrono::seconds(20));

    std::atomic<bool> running{true};
    push_probe_context c = after_start(60000);
    c.running = &running;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        running = false;
    });
    start = clock_type::now();
    EXPECT_FALSE(probe_push_url(url.c_str(), c));
    EXPECT_LT(clock_type::now() - start, std::chrono::seconds(20));
    stopper.join();
}

TEST(push_probe, resolves_ipv4_addresses) {
    EXPECT_EQ(resolve_host_ipv4("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(resolve_host_ipv4("10.200.0.2"), "10.200.0.2");
    // No name server is asked: an empty name fails at once.
    testing::internal::CaptureStderr();
    EXPECT_EQ(resolve_host_ipv4(""), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("getaddrinfo: "), std::string::npos);
}

}  // namespace

// The slot limits of the TCP framework against the web and RTSP servers on
// loopback: silent, slow and idle connections are closed after their limits
// while media clients keep being served, and one address cannot take every
// slot. Limits are shortened to 300 ms; every wait for a close has a 5 s
// guard, so a busy machine only makes the tests slower, never wrong.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/web_manager.h"
#include "core/config_records.h"
#include "net/rtsp_manager.h"
#include "net/rtsp_sessions.h"
#include "net/sdp_store.h"
#include "unit/core/config_test_env.h"
#include "unit/net/loopback_client.h"
#include "unit/net/rtsp_test_client.h"

using testnet::connect_to;
using testnet::eventually;
using testnet::send_all;

namespace {

using steady = std::chrono::steady_clock;
constexpr int limit_ms = 300;

tcp_limits short_limits() {
    tcp_limits l;
    l.head_ms = limit_ms;
    l.idle_ms = limit_ms;
    return l;
}

int64_t ms_since(steady::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count();
}

// A connection from another loopback address (the whole 127/8 is local).
int connect_from(const char* source, int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source, &a.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// True when the server closed the connection (within the guard).
bool closed_by_server(int s) {
    std::string ignored;
    return testnet::read_to_close(s, &ignored, 5000);
}

// Still open: nothing closing it arrives within `ms`.
bool still_open(int s, int ms) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, ms) == 0) return true;
    char c;
    return recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

class WebSlots : public testing::Test {
protected:
    void SetUp() override {
        config_system().html_password.assign("secret");
        config_system().http_no_auth = 0;
        config_system().httpts_password_enable = 0;
        config_stream(0).http_ts_uri.assign("/0.ts");
        server = new web_manager(true);
        ASSERT_EQ(server->start(0, 0), 0);
        port = server->tcp().bound_port(0);
    }
    void TearDown() override {
        delete server;
        config_system().html_password.assign("daviv");
    }
    config_test_env config;
    web_manager* server = nullptr;
    int port = 0;
};

}  // namespace

TEST_F(WebSlots, SilentSlowAndIdleConnectionsAreClosedWhileAStreamFlows) {
    server->tcp().set_limits(short_limits());
    testing::internal::CaptureStdout();

    // A viewer of /0.ts fed a packet every 20 ms, read all along.
    int viewer = connect_to(port);
    send_all(viewer, get("/0.ts"));
    ASSERT_TRUE(eventually([&] { return server->streams().client_count(stream_kind_ts, 0) == 1; }));
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        std::vector<uint8_t> packet(188, 0xff);
        packet[0] = 0x47;
        while (feeding) {
            server->streams().push_ts(0, packet.data(), static_cast<int>(packet.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    struct {
        const char* what;
        std::string first;   // sent at once
        std::string drip;    // then one byte every 50 ms while open
    } rows[] = {
        {"nothing sent", "", ""},
        {"a head begun and never ended", "GET /0.ts HTTP/1.1\r\n", ""},
        {"a head one byte at a time", "", "GET /threads?user=daviv&pass=secret HTTP/1.1\r\nX: " + std::string(200, 'a')},
        {"idle after an answered request", get("/threads?user=daviv&pass=secret"), ""},
    };
    for (const auto& r : rows) {
        const steady::time_point start = steady::now();
        int s = connect_to(port);
        send_all(s, r.first);
        size_t dripped = 0;
        bool closed = false;
        while (dripped < r.drip.size() && !closed) {
            closed = !send_all(s, r.drip.substr(dripped++, 1)) || !still_open(s, 50);
        }
        EXPECT_TRUE(closed || closed_by_server(s)) << r.what;
        // Never before its limit (the accept follows the connect; the
        // server counts whole milliseconds, hence the 2 ms).
        EXPECT_GE(ms_since(start), limit_ms - 2) << r.what;
        if (!r.drip.empty()) {
            EXPECT_LT(dripped, r.drip.size()) << r.what;
        }
        ::close(s);
    }

    // The viewer was never cut and kept receiving to the end.
    std::string got = testnet::read_until(viewer, [](const std::string& b) { return b.size() > 188 * 5; });
    EXPECT_GT(got.size(), 188u * 5);
    feeding = false;
    feeder.join();
    testing::internal::GetCapturedStdout();
    ::close(viewer);
}

TEST_F(WebSlots, OneAddressCannotTakeEverySlot) {
    testing::internal::CaptureStdout();
    std::vector<int> idle;
    for (int i = 0; i < 600; ++i) {
        int c = connect_to(port);
        if (c >= 0) idle.push_back(c);
    }
    EXPECT_TRUE(eventually([&] { return server->tcp().connection_count() <= 64; }));
    // Another host is answered while the 600 are held.
    for (int i = 0; i < 3; ++i) {
        int other = connect_from("127.0.0.2", port);
        ASSERT_GE(other, 0);
        send_all(other, get("/threads?user=daviv&pass=secret"));
        std::string reply = testnet::read_until(other, [](const std::string& b) { return b.find("</") != std::string::npos; });
        EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << reply;
        ::close(other);
    }
    for (int c : idle) ::close(c);
    testing::internal::GetCapturedStdout();
}

namespace {

class RtspSlots : public testing::Test {
protected:
    RtspSlots() {
        rtsp_session_table::clear();
        reset_sdp_table();
        const std::string video = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
        store_sdp(0, true, false, video.data(), int(video.size()));
        config_stream(0).venc_codec = 96;
        EXPECT_EQ(start_rtsp_manager_on(0, 0), 0);
        port = the_rtsp_manager()->tcp().bound_port(0);
    }
    ~RtspSlots() override {
        stop_rtsp_manager();
        reset_sdp_table();
    }
    static std::string line(const std::string& method, const std::string& extra, int cseq) {
        return method + " rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
    }
    config_test_env config;
    int port = 0;
};

}  // namespace

TEST_F(RtspSlots, IdleConnectionsAreClosedWhilePlayingSessionsStay) {
    the_rtsp_manager()->tcp().set_limits(short_limits());
    testing::internal::CaptureStdout();
    // Two players (UDP, interleaved): neither sends anything after PLAY.
    rtsptest::udp_rx v, vr;
    rtsptest::control udp(port), tcp(port);
    ASSERT_EQ(udp.ask(line("DESCRIBE", "", 1)).status, 200);
    ASSERT_EQ(udp.ask(line("SETUP", "Transport: RTP/AVP;unicast;client_port=" + std::to_string(v.port()) + "-" +
                                        std::to_string(vr.port()) + "\r\n", 2)).status, 200);
    ASSERT_EQ(udp.ask(line("PLAY", "Session: 1\r\n", 3)).status, 200);
    ASSERT_EQ(tcp.ask(line("DESCRIBE", "", 1)).status, 200);
    ASSERT_EQ(tcp.ask(line("SETUP", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n", 2)).status, 200);
    ASSERT_EQ(tcp.ask(line("PLAY", "Session: 1\r\n", 3)).status, 200);

    struct {
        const char* what;
        std::string bytes;
    } rows[] = {
        {"nothing sent", ""},
        {"a request begun", "OPTIONS rtsp://127.0.0.1/0 RTSP/1.0\r\n"},
        {"idle after OPTIONS", line("OPTIONS", "", 1)},
    };
    for (const auto& r : rows) {
        const steady::time_point start = steady::now();
        int s = connect_to(port);
        send_all(s, r.bytes);
        EXPECT_TRUE(closed_by_server(s)) << r.what;
        EXPECT_GE(ms_since(start), limit_ms - 2) << r.what;
        ::close(s);
    }

    // Both players outlived the limits several times and still receive.
    const std::string key = {char(0x80), char(96), 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0x65, char(0x88)};
    rtsp_send_packet(0, 1, reinterpret_cast<const uint8_t*>(key.data()), int(key.size()));
    rtsp_wait_sent();
    EXPECT_EQ(v.queued().size(), 1u);
    int channel = -1;
    std::string payload;
    EXPECT_TRUE(tcp.next_frame(channel, payload));
    EXPECT_EQ(payload, key);
    EXPECT_EQ(udp.ask(line("OPTIONS", "", 4)).status, 200);

    // TEARDOWN puts a connection back under the idle limit.
    EXPECT_EQ(udp.ask(line("TEARDOWN", "Session: 1\r\n", 5)).status, 200);
    EXPECT_TRUE(closed_by_server(udp.fd()));
    testing::internal::GetCapturedStdout();
}

TEST_F(RtspSlots, OneAddressCannotTakeEverySlot) {
    testing::internal::CaptureStdout();
    std::vector<int> idle;
    for (int i = 0; i < 600; ++i) {
        int c = connect_to(port);
        if (c >= 0) idle.push_back(c);
    }
    EXPECT_TRUE(eventually([&] { return the_rtsp_manager()->tcp().connection_count() <= 64; }));
    for (int i = 0; i < 3; ++i) {
        int other = connect_from("127.0.0.2", port);
        ASSERT_GE(other, 0);
        send_all(other, line("OPTIONS", "", i + 1));
        std::string reply = testnet::read_until(other, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
        EXPECT_EQ(reply.substr(0, 15), "RTSP/1.0 200 OK") << reply;
        ::close(other);
    }
    for (int c : idle) ::close(c);
    testing::internal::GetCapturedStdout();
}

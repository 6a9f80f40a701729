// SRT listener and caller against SRT peers made with libsrt in the test,
// on loopback; URLs naming other hosts are checked by parsing alone.
#include <gtest/gtest.h>

#include <srt/srt.h>
#include <stdio.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/config_records.h"
#include "outputs/muxer_manager.h"
#include "outputs/srt_muxer.h"
#include "unit/core/config_test_env.h"
#include "unit/outputs/loopback_sockets.h"

namespace {

using clock_type = std::chrono::steady_clock;

int free_udp_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// A receiving SRT caller; -1 when the listener refused it.
int srt_client(int port, const std::string& phrase = "") {
    const int s = srt_create_socket();
    const int live = SRTT_LIVE, timeout_ms = 3000, connect_ms = 1000;
    srt_setsockopt(s, 0, SRTO_TRANSTYPE, &live, sizeof live);
    srt_setsockopt(s, 0, SRTO_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
    srt_setsockopt(s, 0, SRTO_CONNTIMEO, &connect_ms, sizeof connect_ms);
    if (!phrase.empty()) srt_setsockopt(s, 0, SRTO_PASSPHRASE, phrase.data(), int(phrase.size()));
    const sockaddr_in a = loopback(port);
    if (srt_connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == SRT_ERROR) {
        srt_close(s);
        return -1;
    }
    return s;
}

// Message sizes received until one read times out or `n` came.
std::vector<int> receive(int s, size_t n, int timeout_ms = 3000) {
    srt_setsockopt(s, 0, SRTO_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
    std::vector<int> sizes;
    char buf[1500];
    while (sizes.size() < n) {
        const int r = srt_recvmsg(s, buf, sizeof buf);
        if (r <= 0) break;
        sizes.push_back(r);
    }
    return sizes;
}

bool eventually(const std::function<bool()>& f, int seconds = 10) {
    const auto end = clock_type::now() + std::chrono::seconds(seconds);
    while (clock_type::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

class srt_test : public ::testing::Test {
protected:
    srt_test() {
        muxer_manager::instance();  // holds the library started for the whole test binary
        config_stream(0).srt_key_enable = 0;
    }
    config_test_env config_;
    const std::vector<uint8_t> block = std::vector<uint8_t>(2000, 0x47);
};

TEST(srt_url, caller_url_parts) {
    struct {
        const char* url;
        bool scheme_ok, ok;
        const char* host;
        const char* port;
        const char* stream_id;
    } cases[] = {
        {"srt://10.0.0.5:9001?streamid=live/s1&latency=200", true, true, "10.0.0.5", "9001", "live/s1"},
        {"srt://10.0.0.5:9001/path", true, true, "10.0.0.5", "9001", ""},
        {"srt://user:pw@10.0.0.5:9001", true, true, "10.0.0.5", "9001", ""},
        {"srt://192.168.1.169:9000", true, true, "192.168.1.169", "9000", ""},
        {"srt://10.0.0.5:9001?latency=200&streamid=#!::r=live/s1,m=publish", true, true, "10.0.0.5", "9001",
         "#!::r=live/s1,m=publish"},
        {"srt://10.0.0.5", true, false, "", "", ""},
        {"srt://10.0.0.5:", true, false, "10.0.0.5", "", ""},
        {"srt://:9000", true, false, "", "9000", ""},
        {"udp://10.0.0.5:9001", false, false, "", "", ""},
        {"SRT://10.0.0.5:9001", false, false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const srt_caller_url u = parse_srt_caller_url(c.url);
        EXPECT_EQ(u.scheme_ok, c.scheme_ok);
        EXPECT_EQ(u.ok, c.ok);
        if (!c.scheme_ok) continue;
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.stream_id, c.stream_id);
    }
}

TEST_F(srt_test, caller_url_errors) {
    srt_muxer caller;
    testing::internal::CaptureStdout();
    EXPECT_EQ(caller.open(false, 0, "udp://10.0.0.5:9001", 0), -1);
    EXPECT_EQ(caller.open(false, 0, "srt://10.0.0.5", 0), -1);
    EXPECT_EQ(caller.open(false, 0, "", 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "srt_muxer::open\nsrt url(udp://10.0.0.5:9001) is error\nsrt_muxer::open\nsrt_muxer::open\n");
    EXPECT_EQ(caller.send(block.data(), int(block.size())), -2);  // never opened
    EXPECT_EQ(caller.last_error(), -1);
}

// Blocks are cut into 1316-byte messages; key off: no pass phrase on
// either side, so a client without one gets the stream.
TEST_F(srt_test, listener_serves_messages_to_clients) {
    const int port = free_udp_port();
    srt_muxer listener;
    testing::internal::CaptureStdout();
    ASSERT_EQ(listener.open(true, 0, nullptr, port), 0);
    const int a = srt_client(port), b = srt_client(port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(eventually([&] { return listener.client_count() == 2; }));
    const std::vector<uint8_t> one(1316, 0x47);
    EXPECT_EQ(listener.send(block.data(), 2000), 0);
    EXPECT_EQ(listener.send(one.data(), 1316), 0);
    EXPECT_EQ(listener.send(block.data(), 0), 0);
    for (int c : {a, b}) EXPECT_EQ(receive(c, 3), (std::vector<int>{1316, 684, 1316}));

    // A client that goes away is dropped at the next block; the other goes on.
    srt_close(a);
    ASSERT_TRUE(eventually([&] {
        listener.send(one.data(), 1316);
        return listener.client_count() == 1;
    }));
    EXPECT_FALSE(receive(b, 1).empty());
    listener.close();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("srt_server is ready at port: " + std::to_string(port) + "\n"), std::string::npos);
    EXPECT_NE(out.find("new connection: 127.0.0.1:"), std::string::npos);
    EXPECT_NE(out.find("accept: "), std::string::npos);  // the closed listener ends the accept loop
    EXPECT_EQ(out.find("thread is running"), std::string::npos);
    srt_close(b);
}

// With the key enabled the stream is encrypted: the right phrase receives,
// none or a wrong one is refused; a phrase libsrt refuses fails the open
// instead of sending in the clear.
TEST_F(srt_test, pass_phrase_on_the_listener) {
    const int port = free_udp_port();
    config_stream(0).srt_key_enable = 1;
    config_stream(0).srt_key.assign("thirteen-char");
    srt_muxer listener;
    testing::internal::CaptureStdout();
    ASSERT_EQ(listener.open(true, 0, nullptr, port), 0);
    EXPECT_EQ(srt_client(port), -1);
    EXPECT_EQ(srt_client(port, "wrong-phrase-1"), -1);
    const int good = srt_client(port, "thirteen-char");
    ASSERT_GE(good, 0);
    ASSERT_TRUE(eventually([&] { return listener.client_count() == 1; }));
    listener.send(block.data(), 2000);
    EXPECT_EQ(receive(good, 2), (std::vector<int>{1316, 684}));
    listener.close();
    srt_close(good);

    for (const char* refused : {"six-ch", ""}) {
        SCOPED_TRACE(refused);
        config_stream(0).srt_key.assign(refused);
        EXPECT_EQ(listener.open(true, 0, nullptr, port), -1);
        EXPECT_FALSE(listener.listening());
        EXPECT_EQ(srt_client(port), -1);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("srt pass phrase refused: "), std::string::npos) << out;
}

TEST_F(srt_test, bandwidth_option_above_1024) {
    for (uint32_t bw : {1024u, 1025u}) {
        config_system().srt_max_bandwidth = bw;
        srt_muxer listener;
        testing::internal::CaptureStdout();
        ASSERT_EQ(listener.open(true, 0, nullptr, free_udp_port()), 0);
        listener.close();
        const bool printed = testing::internal::GetCapturedStdout().find("SRTO_MAXBW 1025\n") != std::string::npos;
        EXPECT_EQ(printed, bw == 1025);
    }
}

// A busy port fails the open; a listener whose open failed is tried again
// at most once a second, one whose send failed at once.
TEST_F(srt_test, busy_port_and_reopen_pace) {
    const int busy = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    bind(busy, reinterpret_cast<sockaddr*>(&any), sizeof any);
    socklen_t n = sizeof any;
    getsockname(busy, reinterpret_cast<sockaddr*>(&any), &n);
    const int port = ntohs(any.sin_port);

    srt_muxer listener;
    testing::internal::CaptureStdout();
    EXPECT_EQ(listener.open(true, 0, nullptr, port), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("srt_bind error "), std::string::npos);
    EXPECT_EQ(listener.send(block.data(), 2000), -2);
    const auto now = clock_type::now();
    EXPECT_FALSE(listener.reopen_due(now));
    EXPECT_TRUE(listener.reopen_due(now + std::chrono::seconds(1)));

    // Through the manager: a hundred blocks do not reopen a hundred times.
    config_stream(0).srt_enable = 1;
    config_stream(0).srt_port = static_cast<uint32_t>(port);
    muxer_manager& m = muxer_manager::instance();
    testing::internal::CaptureStdout();
    m.start(0, 0);
    for (int i = 0; i < 100; ++i) m.write_ts_block(0, block.data(), 1316);
    m.stop(0, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    size_t opens = 0;
    for (size_t p = out.find("srt_bind error"); p != std::string::npos; p = out.find("srt_bind error", p + 1)) ++opens;
    EXPECT_LE(opens, 2u) << out;
    close(busy);
}

// The caller connects with the stream id (shown masked) and sends messages.
TEST_F(srt_test, caller_pushes_with_a_stream_id) {
    const int port = free_udp_port();
    const int server = srt_create_socket();
    const sockaddr_in a = loopback(port);
    ASSERT_EQ(srt_bind(server, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(srt_listen(server, 2), 0);
    srt_muxer caller;
    const std::string url = "srt://127.0.0.1:" + std::to_string(port) + "?streamid=live/secret1&latency=200";
    testing::internal::CaptureStdout();
    ASSERT_EQ(caller.open(false, 0, url.c_str(), 9000), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("srt begin push 127.0.0.1:" + std::to_string(port) + ",***\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("secret1"), std::string::npos);
    EXPECT_EQ(caller.last_error(), 0);
    sockaddr_storage peer;
    int len = sizeof peer;
    const int accepted = srt_accept(server, reinterpret_cast<sockaddr*>(&peer), &len);
    ASSERT_GE(accepted, 0);
    char sid[600] = "";
    int sid_len = sizeof sid;
    srt_getsockopt(accepted, 0, SRTO_STREAMID, sid, &sid_len);
    EXPECT_EQ(std::string(sid, size_t(sid_len)), "live/secret1");
    EXPECT_EQ(caller.send(block.data(), 2000), 0);
    EXPECT_EQ(receive(accepted, 2), (std::vector<int>{1316, 684}));
    caller.close();
    EXPECT_EQ(caller.last_error(), -1);
    srt_close(accepted);
    srt_close(server);

    // A stream id libsrt refuses (over 512 bytes) fails the open.
    const std::string long_url = "srt://127.0.0.1:" + std::to_string(port) + "?streamid=" + std::string(600, 'k');
    testing::internal::CaptureStdout();
    EXPECT_EQ(caller.open(false, 0, long_url.c_str(), 9000), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("srt stream id refused"), std::string::npos);
}

// The "srt" thread: the first block of the pass opens the caller (and is
// lost); later blocks reach the server in order. A stop while the server is
// gone ends the thread within its join limit.
TEST_F(srt_test, srt_thread_pushes_the_queue) {
    const int port = free_udp_port();
    const int server = srt_create_socket();
    const sockaddr_in a = loopback(port);
    ASSERT_EQ(srt_bind(server, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(srt_listen(server, 2), 0);
    config_stream(0).srt_publish_enable = 1;
    config_stream(0).srt_publish_uri.assign("srt://127.0.0.1:" + std::to_string(port));
    muxer_manager& m = muxer_manager::instance();
    testing::internal::CaptureStdout();
    m.start(0, 0);
    std::vector<uint8_t> b(1316, 0x47);
    m.write_ts_block(0, b.data(), 1316);
    EXPECT_TRUE(eventually([] { return muxer_manager::srt_status(0) == 0; }));
    sockaddr_storage peer;
    int len = sizeof peer;
    const int accepted = srt_accept(server, reinterpret_cast<sockaddr*>(&peer), &len);
    ASSERT_GE(accepted, 0);
    for (uint8_t i = 1; i <= 5; ++i) {
        b[1] = i;
        m.write_ts_block(0, b.data(), 1316);
    }
    int timeout_ms = 3000;
    srt_setsockopt(accepted, 0, SRTO_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
    std::vector<int> got;
    char buf[1500];
    for (int i = 0; i < 5; ++i) {
        if (srt_recvmsg(accepted, buf, sizeof buf) != 1316) break;
        got.push_back(static_cast<unsigned char>(buf[1]));
    }
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));

    // The server goes away: sends fail, the caller reopens every 100 ms
    // and cannot connect; a stop still ends the thread in time.
    srt_close(accepted);
    srt_close(server);
    for (int i = 0; i < 20; ++i) {
        m.write_ts_block(0, b.data(), 1316);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto t = clock_type::now();
    m.stop(0, 0);
    EXPECT_LT(clock_type::now() - t, std::chrono::milliseconds(4500));  // connect limit 3 s, join 5 s
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("srt_thread.0 is running"), std::string::npos) << out;
    EXPECT_NE(out.find("srt push 127.0.0.1:" + std::to_string(port) + " ok\n"), std::string::npos) << out;
    EXPECT_EQ(muxer_manager::srt_status(0), -1);
    m.srt_queue(0).clear();
}

// One build of libsrt in the process: FFmpeg's (two builds crash at exit).
TEST(srt_library, one_build_loaded) {
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> libs;
    for (std::string line; std::getline(maps, line);) {
        const size_t p = line.find("libsrt");
        if (p != std::string::npos && line.find(".so", p) != std::string::npos)
            libs.insert(line.substr(line.rfind('/') + 1));
    }
    EXPECT_EQ(libs.size(), 1u);
}

}  // namespace

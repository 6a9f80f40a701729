// The RTSP server on loopback: clients set up and play over UDP, interleaved
// in the connection and by multicast, and receive the packets handed to
// rtsp_send_packet.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config_records.h"
#include "device/shell_commands.h"
#include "net/rtsp_manager.h"
#include "net/rtsp_multicast.h"
#include "net/rtsp_sessions.h"
#include "net/sdp_store.h"
#include "platform/command_runner.h"
#include "unit/core/config_test_env.h"
#include "unit/net/rtsp_test_client.h"

using rtsptest::control;
using rtsptest::udp_rx;
using testnet::eventually;

namespace {

// An RTP packet of payload type 96 whose sequence number tells it apart.
std::string rtp_packet(int sequence, std::initializer_list<uint8_t> payload) {
    std::string p = {char(0x80), char(96), char(sequence >> 8), char(sequence & 0xFF), 0, 0, 0, 1, 0, 0, 0, 2};
    for (uint8_t b : payload) p += char(b);
    return p;
}
std::string rtcp_sender_report(int tag) {
    std::string p = {char(0x80), char(200), 0, 6, 0, 0, 0, 2};
    p += std::string(20, char(tag));
    return p;
}
// Hands the packet over and waits until the server's sending thread sent it.
void send(int stream, int track, const std::string& p) {
    rtsp_send_packet(stream, track, reinterpret_cast<const uint8_t*>(p.data()), int(p.size()));
    rtsp_wait_sent();
}

const std::string non_key = rtp_packet(1, {0x41, 0x9A});
const std::string key = rtp_packet(2, {0x65, 0x88});
const std::string after_key = rtp_packet(3, {0x41, 0x9B});
const std::string audio = rtp_packet(4, {0x00, 0x10});
const std::string report = rtcp_sender_report(5);
const std::string audio_report = rtcp_sender_report(6);

class RtspServer : public testing::Test {
protected:
    RtspServer() {
        rtsp_session_table::clear();
        rtsp_multicast().release_everything();
        reset_sdp_table();
        const std::string video = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
        store_sdp(0, true, false, video.data(), int(video.size()));
        store_sdp(1, true, false, video.data(), int(video.size()));
        config_stream(0).venc_codec = 96;
        EXPECT_EQ(start_rtsp_manager_on(0, 0), 0);
        port = the_rtsp_manager()->tcp().bound_port(0);
        base = the_rtsp_manager()->udp_base();
    }
    ~RtspServer() override {
        stop_rtsp_manager();
        reset_sdp_table();
    }
    static size_t playing(int stream) {
        std::vector<rtsp_session> s;
        rtsp_session_table::snapshot(stream, s);
        return s.size();
    }
    // DESCRIBE, one SETUP per given transport (video, then audio; empty:
    // not set up) and PLAY; true when every step answered 200.
    static bool play(control& c, const std::string& path, const std::string& video_transport,
                     const std::string& audio_transport) {
        int cseq = 1;
        auto line = [&](const std::string& method, const std::string& url, const std::string& extra) {
            return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) + "\r\n" + extra + "\r\n";
        };
        const std::string url = "rtsp://127.0.0.1" + path;
        bool ok = c.ask(line("DESCRIBE", url, "")).status == 200;
        if (!video_transport.empty())
            ok = ok && c.ask(line("SETUP", url + "/track1", "Transport: " + video_transport + "\r\n")).status == 200;
        if (!audio_transport.empty())
            ok = ok && c.ask(line("SETUP", url + "/track2", "Transport: " + audio_transport + "\r\n")).status == 200;
        return ok && c.ask(line("PLAY", url, "Session: 1\r\n")).status == 200;
    }
    static std::string pair(const udp_rx& a, const udp_rx& b) {
        return std::to_string(a.port()) + "-" + std::to_string(b.port());
    }

    config_test_env config;
    int port = 0;
    int base = 0;
};

TEST_F(RtspServer, UdpClientGetsEachTrackFromItsServerPortStartingAtAKeyPicture) {
    ASSERT_GE(base, rtsp_manager::first_udp_block);
    udp_rx v, vr, a, ar;
    control c(port);
    ASSERT_TRUE(play(c, "/0", "RTP/AVP;unicast;client_port=" + pair(v, vr),
                     "RTP/AVP;unicast;client_port=" + pair(a, ar)));
    ASSERT_TRUE(eventually([] { return playing(0) == 1; }));

    send(0, 1, non_key);       // held back: no key picture yet
    send(0, 1, report);        // video RTCP passes over UDP while waiting
    send(0, 0, audio);         // audio never waits
    send(0, 0, audio_report);
    send(0, 1, key);
    send(0, 1, after_key);
    using got = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ(v.queued(), (got{{base, key}, {base, after_key}}));
    EXPECT_EQ(vr.queued(), (got{{base + 1, report}}));
    EXPECT_EQ(a.queued(), (got{{base + 2, audio}}));
    EXPECT_EQ(ar.queued(), (got{{base + 3, audio_report}}));
    // Stream 1 and unknown streams reach nobody here.
    send(1, 1, key);
    send(2, 1, key);
    EXPECT_TRUE(v.queued().empty());
}

TEST_F(RtspServer, ClientsReceiveOnlyTheTracksTheySetUp) {
    struct {
        const char* name;
        bool video, audio;
    } cases[] = {{"video only", true, false}, {"audio only", false, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        udp_rx v, vr, a, ar;
        control c(port);
        ASSERT_TRUE(play(c, "/0", k.video ? "RTP/AVP;unicast;client_port=" + pair(v, vr) : "",
                         k.audio ? "RTP/AVP;unicast;client_port=" + pair(a, ar) : ""));
        ASSERT_TRUE(eventually([] { return playing(0) == 1; }));
        send(0, 1, key);
        send(0, 1, report);
        send(0, 0, audio);
        send(0, 0, audio_report);
        EXPECT_EQ(v.queued().size(), k.video ? 1u : 0u);
        EXPECT_EQ(vr.queued().size(), k.video ? 1u : 0u);
        EXPECT_EQ(a.queued().size(), k.audio ? 1u : 0u);
        EXPECT_EQ(ar.queued().size(), k.audio ? 1u : 0u);
        c.shut();
        ASSERT_TRUE(eventually([] { return playing(0) == 0; }));
    }
}

TEST_F(RtspServer, InterleavedClientGetsRtpFramesOnItsChannelsAndNoRtcp) {
    control c(port), d(port);
    ASSERT_TRUE(play(c, "/0", "RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=2-3"));
    // A second client on other channels gets the same packets with its own headers.
    ASSERT_TRUE(play(d, "/0", "RTP/AVP/TCP;unicast;interleaved=6-7", "RTP/AVP/TCP;unicast;interleaved=8-9"));
    ASSERT_TRUE(eventually([] { return playing(0) == 2; }));
    send(0, 1, non_key);
    send(0, 1, report);
    send(0, 0, audio);
    send(0, 0, audio_report);
    send(0, 1, key);
    send(0, 1, report);
    send(0, 1, after_key);
    const std::string marker = rtp_packet(99, {0x00});
    send(0, 0, marker);
    struct {
        control* client;
        int video, audio;
    } clients[] = {{&c, 0, 2}, {&d, 6, 8}};
    for (auto& k : clients) {
        std::vector<std::pair<int, std::string>> frames;
        int channel;
        std::string payload;
        while (k.client->next_frame(channel, payload)) {
            frames.emplace_back(channel, payload);
            if (payload == marker) break;
        }
        EXPECT_TRUE(k.client->skipped.empty());
        EXPECT_EQ(frames, (std::vector<std::pair<int, std::string>>{
                              {k.audio, audio}, {k.video, key}, {k.video, after_key}, {k.audio, marker}}));
    }
}

// Delivery happens on the server's own sending thread. The tests below hand
// packets over unpaced, in rounds of 50: after each round rtsp_wait_sent()
// says everything was sent, and the receivers are read before the next round,
// so even the kernel's smallest default receive buffer holds a round.

// Sequence numbers of the RTP packets queued on a UDP receiver, appended.
void take_sequences(udp_rx& rx, std::vector<int>& out) {
    for (const auto& d : rx.queued())
        if (d.second.size() >= 4) out.push_back((uint8_t(d.second[2]) << 8) | uint8_t(d.second[3]));
}
std::vector<int> counting(int from, int count) {
    std::vector<int> v(size_t(count), 0);
    for (int i = 0; i < count; ++i) v[size_t(i)] = from + i;
    return v;
}
// Video packet `n` (packet 0 is a key picture).
void send_numbered(int n) {
    const std::string p = rtp_packet(n, {uint8_t(n == 0 ? 0x65 : 0x41), 0x9A});
    rtsp_send_packet(0, 1, reinterpret_cast<const uint8_t*>(p.data()), int(p.size()));
}
// Packets first..first+count-1 in rounds; every receiver read after each.
void send_rounds(int first, int count, std::vector<std::pair<udp_rx*, std::vector<int>*>> readers) {
    for (int n = first; n < first + count;) {
        for (int end = std::min(n + 50, first + count); n < end; ++n) send_numbered(n);
        rtsp_wait_sent();
        for (auto& r : readers) take_sequences(*r.first, *r.second);
    }
}

TEST_F(RtspServer, SlowUdpReceiverDoesNotCostTheOthersAPacket) {
    // The slow receiver is never read and has the smallest buffer the kernel
    // allows: it overflows at once while the others get everything.
    udp_rx slow, slow_rtcp, fast, fast_rtcp, other, other_rtcp;
    int tiny = 1;
    setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    control a(port), b(port), c(port);
    ASSERT_TRUE(play(a, "/0", "RTP/AVP;unicast;client_port=" + pair(slow, slow_rtcp), ""));
    ASSERT_TRUE(play(b, "/0", "RTP/AVP;unicast;client_port=" + pair(fast, fast_rtcp), ""));
    ASSERT_TRUE(play(c, "/0", "RTP/AVP;unicast;client_port=" + pair(other, other_rtcp), ""));
    ASSERT_TRUE(eventually([] { return playing(0) == 3; }));
    const int count = 2000;
    std::vector<int> got_fast, got_other, got_slow;
    send_rounds(0, count, {{&fast, &got_fast}, {&other, &got_other}});
    take_sequences(slow, got_slow);
    EXPECT_EQ(the_rtsp_manager()->dropped_packets(), 0u);
    EXPECT_EQ(got_fast, counting(0, count));
    EXPECT_EQ(got_other, counting(0, count));
    EXPECT_GT(got_slow.size(), 0u);
    EXPECT_LT(got_slow.size(), size_t(count));
}

TEST_F(RtspServer, ClientGoneMidStreamLeavesTheOthersWhole) {
    udp_rx v, vr, gone_rtcp;
    auto gone = std::make_unique<udp_rx>();
    control u(port), g(port), i(port), leaving(port);
    ASSERT_TRUE(play(u, "/0", "RTP/AVP;unicast;client_port=" + pair(v, vr), ""));
    ASSERT_TRUE(play(g, "/0", "RTP/AVP;unicast;client_port=" + pair(*gone, gone_rtcp), ""));
    ASSERT_TRUE(play(i, "/0", "RTP/AVP/TCP;unicast;interleaved=0-1", ""));
    ASSERT_TRUE(play(leaving, "/0", "RTP/AVP/TCP;unicast;interleaved=0-1", ""));
    ASSERT_TRUE(eventually([] { return playing(0) == 4; }));
    std::vector<int> got;
    send_rounds(0, 200, {{&v, &got}});
    // One UDP receiver's socket closes (its port answers nothing any more)
    // and one interleaved client drops its connection while packets flow.
    gone.reset();
    leaving.shut();
    send_rounds(200, 200, {{&v, &got}});
    ASSERT_TRUE(eventually([] { return playing(0) == 3; }));
    send_rounds(400, 200, {{&v, &got}});
    EXPECT_EQ(got, counting(0, 600));
    std::vector<int> interleaved;
    int channel;
    std::string payload;
    while (interleaved.size() < 600 && i.next_frame(channel, payload))
        interleaved.push_back((uint8_t(payload[2]) << 8) | uint8_t(payload[3]));
    EXPECT_EQ(interleaved, counting(0, 600));
}

TEST_F(RtspServer, TeardownWhileSendingEndsDeliveryToThatClientOnly) {
    udp_rx v, vr, w, wr;
    control stays(port), leaves(port);
    ASSERT_TRUE(play(stays, "/0", "RTP/AVP;unicast;client_port=" + pair(v, vr), ""));
    ASSERT_TRUE(play(leaves, "/0", "RTP/AVP;unicast;client_port=" + pair(w, wr), ""));
    ASSERT_TRUE(eventually([] { return playing(0) == 2; }));
    std::atomic<bool> feeding{true};
    std::atomic<int> rounds{0}, to_leaver{0};
    std::vector<int> got;
    int fed = 0;
    std::thread feeder([&] {
        while (feeding) {
            std::vector<int> leaver;
            send_rounds(fed, 50, {{&v, &got}, {&w, &leaver}});
            fed += 50;
            to_leaver += int(leaver.size());
            ++rounds;
        }
    });
    ASSERT_TRUE(eventually([&] { return rounds.load() > 5; }));
    EXPECT_EQ(leaves.ask("TEARDOWN rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 9\r\nSession: 1\r\n\r\n").status, 200);
    ASSERT_TRUE(eventually([] { return playing(0) == 1; }));
    // The round under way may still have reached the leaving client; none
    // begun after its session ended does.
    const int at_end = rounds.load();
    ASSERT_TRUE(eventually([&] { return rounds.load() >= at_end + 1; }));
    const int received = to_leaver.load();
    ASSERT_TRUE(eventually([&] { return rounds.load() >= at_end + 6; }));
    feeding = false;
    feeder.join();
    EXPECT_GT(received, 0);
    EXPECT_EQ(to_leaver.load(), received);
    EXPECT_EQ(got, counting(0, fed));  // the other client got every packet, in order
}

TEST_F(RtspServer, ListensOnBothPortsCountsUsersAndClosesAll) {
    stop_rtsp_manager();
    const int second = testnet::free_port();
    ASSERT_EQ(start_rtsp_manager_on(0, second), 0);
    port = the_rtsp_manager()->tcp().bound_port(0);
    control a(port), b(second);
    ASSERT_TRUE(a.connected());
    ASSERT_TRUE(b.connected());
    EXPECT_EQ(a.ask("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n").status, 200);
    EXPECT_EQ(b.ask("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n").status, 200);
    EXPECT_EQ(rtsp_user_count(), 2u);
    rtsp_close_all();
    EXPECT_TRUE(eventually([] { return rtsp_user_count() == 0; }));
    EXPECT_EQ(a.next_reply().status, 0);  // closed by the server
}

TEST_F(RtspServer, NoSecondPortWhenNoneIsConfigured) {
    EXPECT_EQ(the_rtsp_manager()->tcp().bound_port(1), 0);
    EXPECT_EQ(start_rtsp_manager_on(0, 0), 0);  // a second start keeps the first server
    EXPECT_EQ(the_rtsp_manager()->tcp().bound_port(0), port);
}

TEST(RtspStart, FailureToListenRebootsTheAppliance) {
    config_test_env config;
    stop_rtsp_manager();
    // Someone else holds port 554.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(554);
    bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(holder, 1);
    config_system().rtsp_port = 0;
    scoped_recording_runner runner;
    start_rtsp_manager(reboot_device);
    const auto lines = runner->lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"sync", "ls /", "reboot&"}));
    stop_rtsp_manager();
    close(holder);
}

// Multicast mode with the loopback address as destination: the counting and
// the ports can be seen on the host without sending to a real group.
class RtspMulticast : public RtspServer {
protected:
    RtspMulticast() {
        group_port = rtsptest::free_udp_ports(4);
        config_stream(0).rtsp_enable = 2;
        config_stream(0).rtsp_multicast_ip.assign("127.0.0.1");
        config_stream(0).rtsp_multicast_port = uint32_t(group_port);
    }
    int group_port = -1;
};

TEST_F(RtspMulticast, ViewersShareOneSendAndTheLastOneOutClosesIt) {
    ASSERT_GT(group_port, 0);
    udp_rx gv(group_port), gvr(group_port + 1), ga(group_port + 2), gar(group_port + 3);
    udp_rx asked, asked_rtcp;  // the ports a client asks for: never used in multicast mode
    control first(port), second(port), third(port);
    ASSERT_TRUE(play(first, "/0", "RTP/AVP;multicast", "RTP/AVP;multicast"));
    ASSERT_TRUE(eventually([] { return rtsp_multicast().use_count(0) == 1; }));
    ASSERT_TRUE(play(second, "/0", "RTP/AVP;unicast;client_port=" + pair(asked, asked_rtcp), ""));
    ASSERT_TRUE(play(third, "/0", "RTP/AVP;multicast", ""));
    ASSERT_TRUE(eventually([] { return rtsp_multicast().use_count(0) == 3; }));
    EXPECT_EQ(playing(0), 0u);

    send(0, 1, non_key);  // no key-picture wait for a group
    send(0, 1, report);
    send(0, 0, audio);
    send(0, 0, audio_report);
    EXPECT_EQ(gv.queued().size(), 1u);  // once, whatever the number of viewers
    EXPECT_EQ(gvr.queued().size(), 1u);
    EXPECT_EQ(ga.queued().size(), 1u);
    EXPECT_EQ(gar.queued().size(), 1u);
    EXPECT_TRUE(asked.queued().empty());

    // A repeated PLAY takes no second use; TEARDOWN gives back only this one.
    EXPECT_EQ(first.ask("PLAY rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 9\r\n\r\n").status, 200);
    EXPECT_EQ(first.ask("TEARDOWN rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 10\r\n\r\n").status, 200);
    EXPECT_EQ(first.ask("TEARDOWN rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 11\r\n\r\n").status, 200);
    ASSERT_TRUE(eventually([] { return rtsp_multicast().use_count(0) == 2; }));
    send(0, 1, key);
    EXPECT_EQ(gv.queued().size(), 1u);
    // A viewer that vanishes without TEARDOWN does not keep the group going.
    second.shut();
    ASSERT_TRUE(eventually([] { return rtsp_multicast().use_count(0) == 1; }));
    EXPECT_TRUE(rtsp_multicast().is_open(0));
    EXPECT_EQ(third.ask("TEARDOWN rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 5\r\n\r\n").status, 200);
    ASSERT_TRUE(eventually([] { return !rtsp_multicast().is_open(0); }));
    send(0, 1, key);
    EXPECT_TRUE(gv.queued().empty());
}

TEST_F(RtspMulticast, AcquireChecksAndCounts) {
    ASSERT_GT(group_port, 0);
    auto& m = rtsp_multicast();
    const int p = group_port;
    EXPECT_EQ(m.acquire(0, 100, -1, -1, 0, 5), -3);  // no usable pair
    EXPECT_EQ(m.acquire(1, 100, p, p + 1, p + 2, p + 3), -1);  // stream 1 is not in multicast mode
    config_stream(0).rtsp_multicast_ip.assign("255.255.255.255x");
    EXPECT_EQ(m.acquire(0, 100, p, p + 1, p + 2, p + 3), -2);  // never a broadcast instead
    EXPECT_FALSE(m.is_open(0));
    EXPECT_EQ(m.send(0, 1, false, reinterpret_cast<const uint8_t*>(key.data()), int(key.size())), -1);
    config_stream(0).rtsp_multicast_ip.assign("127.0.0.1");
    EXPECT_EQ(m.release(0, 100), 0);  // nothing held: nothing changes
    EXPECT_EQ(m.use_count(0), 0);
    EXPECT_EQ(m.acquire(0, 100, p, p + 1, p + 2, p + 3), 0);
    EXPECT_EQ(m.acquire(0, 102, p, p + 1, p + 2, p + 3), 1);
    EXPECT_EQ(m.acquire(0, 102, p, p + 1, p + 2, p + 3), 1);
    EXPECT_EQ(m.use_count(0), 2);
    EXPECT_GT(m.source_port(0, 0), 0);
    EXPECT_EQ(m.source_port(0, 3), m.source_port(0, 3));
    // New ports reopen the sockets; the viewers already counted stay counted.
    const int old_source = m.source_port(0, 0);
    EXPECT_EQ(m.acquire(0, 104, p + 4, p + 5, -1, -1), 0);
    EXPECT_EQ(m.use_count(0), 3);
    EXPECT_NE(m.source_port(0, 0), 0);
    EXPECT_EQ(m.source_port(0, 2), 0);  // no audio pair this time
    (void)old_source;
    m.release_all(100);
    m.release(0, 102);
    EXPECT_TRUE(m.is_open(0));
    m.release(0, 104);
    EXPECT_FALSE(m.is_open(0));
}

// A real group on the loopback interface (the sandbox routes 224.0.0.0/4
// there; the host would send it out of its network interface).
TEST_F(RtspMulticast, TwoViewersOfARealGroupInSandbox) {
    ASSERT_GT(group_port, 0);
    config_stream(0).rtsp_multicast_ip.assign("239.255.42.1");
    // Members of the group on the loopback interface, at the video and audio RTP ports.
    auto member = [](int p) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(p));
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ip_mreq m{};
        inet_pton(AF_INET, "239.255.42.1", &m.imr_multiaddr);
        m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
        return s;
    };
    const int video_member = member(group_port), audio_member = member(group_port + 2);
    // Datagrams queued on a member (the group is on loopback: delivered inside sendto).
    auto queued = [](int s) {
        std::vector<std::string> got;
        char buf[2048];
        ssize_t n;
        while ((n = recv(s, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.emplace_back(buf, size_t(n));
        return got;
    };
    control first(port), second(port);
    ASSERT_TRUE(play(first, "/0", "RTP/AVP;multicast", "RTP/AVP;multicast"));
    ASSERT_TRUE(play(second, "/0", "RTP/AVP;multicast", "RTP/AVP;multicast"));
    ASSERT_TRUE(eventually([] { return rtsp_multicast().use_count(0) == 2; }));
    send(0, 1, key);
    send(0, 0, audio);
    EXPECT_EQ(queued(video_member), std::vector<std::string>{key});
    EXPECT_EQ(queued(audio_member), std::vector<std::string>{audio});
    EXPECT_EQ(first.ask("TEARDOWN rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 9\r\n\r\n").status, 200);
    ASSERT_TRUE(eventually([] { return rtsp_multicast().use_count(0) == 1; }));
    send(0, 1, after_key);
    EXPECT_EQ(queued(video_member), std::vector<std::string>{after_key});
    EXPECT_EQ(second.ask("TEARDOWN rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 9\r\n\r\n").status, 200);
    ASSERT_TRUE(eventually([] { return !rtsp_multicast().is_open(0); }));
    send(0, 1, key);
    EXPECT_TRUE(queued(video_member).empty());
    close(video_member);
    close(audio_member);
}

}  // namespace

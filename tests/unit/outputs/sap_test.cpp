// SAP announcements: the packets byte for byte (built without a socket on
// the host); sending to the SAP group only inside the sandbox.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "core/config_records.h"
#include "outputs/sap.h"
#include "unit/core/config_test_env.h"

namespace {

// Configures two multicast streams and checks the SAP announcements made from those settings. Most
// tests call build_sap_sdp or build_sap_packet directly and compare the bytes, with no network
// involved. The last one joins the SAP group and reads what sap_announce sends, where a changed
// setting is followed by sap_mark_rebuild before the next announcement.
class sap_test : public ::testing::Test {
protected:
    sap_test() {
        auto& sys = config_system();
        sys.dhcp_enable = 0;
        // This address comes back in two forms: as the bytes 0a 00 00 07 in the packet header, and
        // as 10_0_0_7 in the SDP attributes.
        sys.ip.assign("10.0.0.7");
        sys.rtp_multicast = 0;
        for (int s = 0; s < 2; ++s) {
            config_stream(s).multicast_enable = 1;
            config_stream(s).multicast_ip.assign(s ? "239.10.0.2" : "239.10.0.1");
            config_stream(s).multicast_port = 5000 + static_cast<uint32_t>(s);
            config_stream(s).sap_name.assign(s ? "Sub" : "Main hall");
        }
    }
    static std::string text(const tuft::shared_buffer& b) {
        // The size is passed explicitly because the packets contain zero bytes, which would end a
        // C string early.
        return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    }
    config_test_env config_;
};

const char* const main_sdp =
    "v=0\r\n"
    "o=Encoder 100 1 IN IP4 encoder.invalid\r\n"
    "s=Main hall\r\n"
    "u=http://encoder.invalid/\r\n"
    "c=IN IP4 239.10.0.1/255\r\n"
    "t=0 0\r\n"
    "a=tool:Encoder 1.07\r\n"
    "a=type:broadcast\r\n"
    "a=charset:UTF-8\r\n"
    "a=cat:10_0_0_7\r\n"
    "a=x-plgroup:10_0_0_7\r\n"
    "m=video 5000 udp mpeg\r\n";

TEST_F(sap_test, packet_bytes) {
    const tuft::shared_buffer p = build_sap_packet(100, 0, 0, true);
    // The length is given for the embedded zeros. 0x64 is the id 100, stored low byte first; the
    // last four bytes are the origin address.
    const std::string header("\x20\x00\x64\x00\x0a\x00\x00\x07", 8);
    // The 15 characters of the MIME type and their terminating zero make 16 bytes, and the SDP
    // starts right after them.
    EXPECT_EQ(text(p), header + std::string("application/sdp\0", 16) + main_sdp);

    const std::string sub = text(build_sap_packet(102, 0, 1, true));
    // The stream number is added to the base id: 102 + 1 = 103, which is 0x67 here and the session
    // number in the o= line.
    EXPECT_EQ(sub.substr(0, 8), std::string("\x20\x00\x67\x00\x0a\x00\x00\x07", 8));
    EXPECT_NE(sub.find("o=Encoder 103 1 IN IP4 encoder.invalid\r\n"), std::string::npos);
    EXPECT_NE(sub.find("m=video 5001 udp mpeg\r\n"), std::string::npos);

    // With false as the last argument, bit 0x04 is added to 0x20, which in SAP marks the packet as
    // a session deletion.
    EXPECT_EQ(text(build_sap_packet(100, 0, 0, false))[0], '\x24');
    // The message id hash is 16 bits, low byte first.
    EXPECT_EQ(text(build_sap_packet(0x1fffe, 0, 1, true)).substr(2, 2), std::string("\xff\xff", 2));
}

TEST_F(sap_test, media_line_by_delivery) {
    struct {
        uint32_t rtp_multicast;
        const char* tail;
    } cases[] = {
        {0, "a=x-plgroup:10_0_0_7\r\nm=video 5000 udp mpeg\r\n"},
        {1, "a=x-plgroup:10_0_0_7\r\nm=video 5000 RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\n"},
        {2, "a=x-plgroup:10_0_0_7\r\n"},
        {3, "a=x-plgroup:10_0_0_7\r\n"},
    };
    for (const auto& c : cases) {
        config_system().rtp_multicast = c.rtp_multicast;
        const std::string sdp = build_sap_sdp(100, 0, 0);
        const std::string tail = c.tail;
        // Stops the test before the subtraction below can wrap around and make substr throw.
        ASSERT_GE(sdp.size(), tail.size());
        EXPECT_EQ(sdp.substr(sdp.size() - tail.size()), tail) << c.rtp_multicast;
    }
}

TEST_F(sap_test, streams_without_multicast_get_no_packet) {
    config_stream(0).multicast_enable = 0;
    EXPECT_EQ(build_sap_sdp(100, 0, 0), "");
    EXPECT_EQ(build_sap_packet(100, 0, 0, true).size(), 0u);
    // The switch is per stream: stream 1 is still announced while stream 0 is off.
    EXPECT_NE(build_sap_packet(100, 0, 1, true).size(), 0u);
    // An address text that is not an address: origin all ones.
    config_system().ip.assign("none");
    EXPECT_EQ(text(build_sap_packet(100, 0, 1, true)).substr(4, 4), std::string(4, '\xff'));
}

TEST_F(sap_test, disabled_builds_nothing) {
    config_system().sap_enable = 0;
    // A rebuild is already pending here, so the test shows that the disabled setting wins over it.
    sap_mark_rebuild();
    EXPECT_EQ(sap_announce(), 0);
    EXPECT_FALSE(sap_announcer_made());
}

// Inside the sandbox: a member of 224.2.127.254:9875 receives one packet per
// multicast stream at each announcement, under new ids after a rebuild.
TEST_F(sap_test, AnnouncementsInSandbox) {
    const int member = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(member, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9875);
    inet_pton(AF_INET, "224.2.127.254", &a.sin_addr);
    // Binding to the group address instead of any address keeps datagrams sent to other
    // destinations on this port out of the socket.
    ASSERT_EQ(bind(member, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ip_mreq m{};
    m.imr_multiaddr = a.sin_addr;
    setsockopt(member, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    // Returns one datagram, or an empty string when none arrives within 3 seconds, so an expected
    // absence costs the full wait.
    auto next = [&] {
        std::string p(4096, '\0');
        pollfd f{member, POLLIN, 0};
        if (poll(&f, 1, 3000) != 1) return std::string();
        p.resize(static_cast<size_t>(recv(member, &p[0], p.size(), 0)));
        return p;
    };

    config_stream(0).multicast_enable = 0;  // only stream 1
    sap_mark_rebuild();
    EXPECT_EQ(sap_announce(), 1);
    const std::string first = next();
    ASSERT_GE(first.size(), 8u);
    // Puts the id together low byte first: 0x67 0x00 is 103.
    const unsigned id = static_cast<unsigned char>(first[2]) | static_cast<unsigned char>(first[3]) << 8;
    EXPECT_NE(first.find("s=Sub\r\n"), std::string::npos);
    sap_announce();  // resent unchanged
    EXPECT_EQ(next(), first);

    config_stream(0).multicast_enable = 1;
    sap_mark_rebuild();
    sap_announce();
    const std::string p0 = next(), p1 = next();
    // With a first base of 100, stream 1 had id 101; the new base 102 gives stream 0 id 102 and
    // stream 1 id 103. Only the low byte is compared, so the mask covers a carry into the high
    // byte.
    EXPECT_EQ(static_cast<unsigned char>(p0[2]), (id + 1) & 0xff);  // base grew by 2: stream 0 is id + 1
    EXPECT_EQ(static_cast<unsigned char>(p1[2]), (id + 2) & 0xff);
    EXPECT_NE(p0.find("s=Main hall\r\n"), std::string::npos);
    EXPECT_EQ(next(), "");  // one packet per stream
    close(member);
}

}  // namespace

/*
 * Feeds handmade packets to the functions that tell RTCP from RTP, find the payload inside an RTP
 * packet and decide whether a packet starts a key picture. The rtp helper builds the well-formed
 * packets and fills CSRC and extension words with bytes that would pass for an IDR, so a parser
 * that does not skip them gives a wrong answer. Malformed packets are written out by hand or made
 * by damaging a built one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "net/rtsp_rtp.h"

namespace {

using bytes = std::vector<uint8_t>;

// An RTP packet with `csrcs` CSRC entries, an optional header extension of
// `ext_words` words and `padding` padding bytes around the payload.
bytes rtp(const bytes& payload, int csrcs = 0, int ext_words = -1, int padding = 0) {
    // The first byte holds version 2 in its top two bits, then the padding flag, the extension
    // flag and the CSRC count in the low four bits, so csrcs must stay below 16. One CSRC, an
    // extension and padding give 0x80 | 1 | 0x10 | 0x20 = 0xB1.
    bytes p = {static_cast<uint8_t>(0x80 | csrcs | (ext_words >= 0 ? 0x10 : 0) | (padding ? 0x20 : 0)),
               96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < csrcs * 4; ++i) p.push_back(0x65);  // bytes that look like an IDR
    // Zero words still make an extension, of its four header bytes alone; only a negative count
    // leaves it out.
    if (ext_words >= 0) {
        // The length field counts 32-bit words after these four bytes. Its high byte is fixed at
        // 0, so ext_words can be 255 at most.
        p.insert(p.end(), {0xBE, 0xDE, 0, static_cast<uint8_t>(ext_words)});
        for (int i = 0; i < ext_words * 4; ++i) p.push_back(0x65);
    }
    p.insert(p.end(), payload.begin(), payload.end());
    // The last padding byte holds the padding length, itself included: padding 3 appends 0, 0, 3.
    for (int i = 0; i < padding; ++i) p.push_back(i + 1 == padding ? padding : 0);
    return p;
}

}  // namespace

// The values sit on both sides of the accepted ranges: 195 passes and 196 does not, 199 fails and
// 200 passes, 210 passes and 211 does not. 224 is payload type 96 with the marker bit set, which
// must still count as RTP.
TEST(RtspRtp, RtcpIsToldByTheSecondByte) {
    struct {
        uint8_t second;
        bool rtcp;
    } cases[] = {{200, true}, {201, true}, {192, true}, {195, true}, {210, true}, {196, false},
                 {199, false}, {211, false}, {96, false}, {224, false}, {97, false}};
    for (const auto& c : cases) {
        uint8_t p[8] = {0x80, c.second};
        EXPECT_EQ(rtsp_is_rtcp(p, 8), c.rtcp) << int(c.second);
    }
    // With one byte there is no second byte to judge by, so the answer must be false.
    uint8_t one[1] = {0x80};
    EXPECT_FALSE(rtsp_is_rtcp(one, 1));
}

// In a fragment the start bit decides along with the type: 0x7C is type 28 (FU-A), and 0x85 behind
// it is the start bit plus type 5, while 0x05 is the same IDR without a start. For H.265, (19 <<
// 1) | 0x81 is 0xA7; shifted right by one and masked to six bits it is 19 again.
TEST(RtspRtp, KeyPictureStartOfH264AndH265Packets) {
    struct {
        const char* name;
        int codec;
        bytes packet;
        bool starts;
    } cases[] = {
        // H.264 (RFC 6184)
        {"h264 single IDR", 96, rtp({0x65, 0x88}), true},
        {"h264 single SPS", 96, rtp({0x67, 0x42}), true},
        {"h264 single PPS", 96, rtp({0x68, 0xCE}), false},
        {"h264 single non-IDR slice", 96, rtp({0x41, 0x9A}), false},
        {"h264 SEI", 96, rtp({0x06, 0x05}), false},
        {"h264 STAP-A SPS+PPS", 96, rtp({0x18, 0, 2, 0x67, 0x42, 0, 2, 0x68, 0xCE}), true},
        {"h264 STAP-A SEI+IDR", 96, rtp({0x18, 0, 2, 0x06, 0x05, 0, 2, 0x65, 0x88}), true},
        {"h264 STAP-A SEI+slice", 96, rtp({0x18, 0, 2, 0x06, 0x05, 0, 2, 0x41, 0x9A}), false},
        {"h264 STAP-A truncated entry", 96, rtp({0x18, 0, 2, 0x06, 0x05, 0, 9, 0x65}), false},
        {"h264 FU-A IDR start", 96, rtp({0x7C, 0x85, 0xAA}), true},
        {"h264 FU-A IDR middle", 96, rtp({0x7C, 0x05, 0xAA}), false},
        {"h264 FU-A IDR end", 96, rtp({0x7C, 0x45, 0xAA}), false},
        {"h264 FU-A non-IDR start", 96, rtp({0x5C, 0x81, 0xAA}), false},
        // The header is parsed: CSRCs and extension words that look like IDR
        // bytes are skipped, the payload behind them decides.
        {"h264 CSRCs then slice", 96, rtp({0x41, 0x9A}, 2), false},
        {"h264 CSRCs then IDR", 96, rtp({0x65, 0x88}, 2), true},
        {"h264 extension then slice", 96, rtp({0x41, 0x9A}, 0, 2), false},
        {"h264 extension then FU-A IDR start", 96, rtp({0x7C, 0x85, 0xAA}, 1, 1), true},
        {"h264 padding only", 96, rtp({}, 0, -1, 4), false},
        {"h264 header only", 96, rtp({}), false},
        {"h264 short packet", 96, bytes{0x80, 96, 0, 1}, false},
        {"h264 not version 2", 96, bytes{0x40, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x65}, false},
        {"h264 extension beyond packet", 96, bytes{0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 9, 0x65}, false},
        // H.265 (RFC 7798): type in bits 1..6 of the first header byte
        {"h265 single IDR_W_RADL", 265, rtp({19 << 1, 1, 0xAF}), true},
        {"h265 single IDR_N_LP", 265, rtp({20 << 1, 1, 0xAF}), true},
        {"h265 single VPS", 265, rtp({32 << 1, 1, 0x0C}), true},
        {"h265 single SPS", 265, rtp({33 << 1, 1, 0x01}), true},
        {"h265 single PPS", 265, rtp({34 << 1, 1, 0xC1}), false},
        {"h265 single TRAIL_R", 265, rtp({1 << 1, 1, 0xAF}), false},
        {"h265 type 19 read as six bits", 265, rtp({(19 << 1) | 0x81, 1, 0xAF}), true},
        {"h265 AP VPS+SPS", 265, rtp({48 << 1, 1, 0, 3, 32 << 1, 1, 0x0C, 0, 3, 33 << 1, 1, 0x01}), true},
        {"h265 AP SEI+TRAIL", 265, rtp({48 << 1, 1, 0, 3, 39 << 1, 1, 0x05, 0, 3, 1 << 1, 1, 0xAF}), false},
        {"h265 FU IDR start", 265, rtp({49 << 1, 1, 0x80 | 19, 0xAA}), true},
        {"h265 FU IDR middle", 265, rtp({49 << 1, 1, 19, 0xAA}), false},
        {"h265 FU TRAIL start", 265, rtp({49 << 1, 1, 0x80 | 1, 0xAA}), false},
        {"h264 rules do not apply to h265", 265, rtp({0x65, 0x88}), false},
        // Other payloads (JPEG, transport stream) never hold a client back.
        {"other codec", 1002, rtp({0x00}), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rtp_starts_key_picture(c.codec, c.packet.data(), int(c.packet.size())), c.starts)
            << c.name;
}

TEST(RtspRtp, PayloadRangeSkipsHeaderPartsAndPadding) {
    bytes p = rtp({1, 2, 3}, 1, 1, 3);
    int begin = 0, end = 0;
    ASSERT_TRUE(rtp_payload_range(p.data(), int(p.size()), begin, end));
    // The fixed header takes 12 bytes, the one CSRC 4, and the extension 8 (4 of header, 4 for its
    // single word), so the payload starts at 24. The 30-byte packet ends in 3 padding bytes, which
    // leaves 3 of payload.
    EXPECT_EQ(begin, 12 + 4 + 8);
    EXPECT_EQ(end - begin, 3);
    bytes bad_padding = rtp({1}, 0, -1, 0);
    // Setting the padding flag on a 13-byte packet turns its last byte into the padding length. A
    // length of 200 exceeds the whole packet, so no payload range may be reported.
    bad_padding[0] |= 0x20;
    bad_padding.back() = 200;
    EXPECT_FALSE(rtp_payload_range(bad_padding.data(), int(bad_padding.size()), begin, end));
}

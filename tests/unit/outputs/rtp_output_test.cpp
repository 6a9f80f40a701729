// RTP outputs: each callback call is one packet for the RTSP server; the
// packets depacketized again decode, and the SDP store holds their media lines.
#include <gtest/gtest.h>

#include "unit/outputs/output_test_env.h"

namespace {

// Sends test video and audio through a muxer_output and inspects the packets captured as
// "rtsp_send_packet" records. The helpers undo the packetizing: is_rtcp filters out control
// packets, rtp_payload strips the RTP header, and h264_from_rtp joins the payloads into a stream
// FFmpeg can decode. Each output is closed or destroyed before its packets are read. The captured
// records and the SDP table are shared state, so they must be cleared between runs whose results
// are compared separately.
class rtp_output_test : public output_test {};

std::vector<uint8_t> rtp_payload(const std::vector<uint8_t>& p) {
    // The fixed header is 12 bytes, followed by 4 bytes for each CSRC counted in the low four
    // bits. With the extension bit set, a 4-byte extension header follows, whose last two bytes
    // give its length in 32-bit words. For example, 0x91 with a two-word extension gives 12 + 4 +
    // 4 + 8 = 28.
    size_t off = 12 + 4 * (p[0] & 0x0F);
    if (p[0] & 0x10) off += 4 + 4 * ((p[off + 2] << 8) | p[off + 3]);
    return std::vector<uint8_t>(p.begin() + off, p.end());
}

// RTCP uses the whole second byte as its type, while RTP puts the marker bit above a 7-bit payload
// type. A marked RTP packet would fall in 200 to 210 only for payload types 72 to 82, and these
// tests use 96, 97, 8 and 0.
bool is_rtcp(const std::vector<uint8_t>& p) { return p.size() > 1 && p[1] >= 200 && p[1] <= 210; }

// RFC 6184 single NAL units, STAP-A and FU-A back to Annex B.
std::vector<uint8_t> h264_from_rtp(const std::vector<push_record>& packets) {
    static const uint8_t start[] = {0, 0, 0, 1};
    std::vector<uint8_t> out;
    for (const auto& r : packets) {
        if (is_rtcp(r.bytes)) continue;
        const auto pl = rtp_payload(r.bytes);
        const int type = pl[0] & 0x1F;
        if (type == 24) {
            // Index 0 is the STAP-A header; after it, each NAL unit has a two-byte length. A
            // length of 5 at i = 1 copies bytes 3 to 7 and moves i to 8.
            for (size_t i = 1; i + 2 <= pl.size();) {
                const size_t n = (pl[i] << 8) | pl[i + 1];
                out.insert(out.end(), start, start + 4);
                out.insert(out.end(), pl.begin() + i + 2, pl.begin() + i + 2 + n);
                i += 2 + n;
            }
        } else if (type == 28) {
            // Only the first fragment has the start bit, so only there is a start code written and
            // the NAL header rebuilt: top three bits from the indicator, type from the FU header.
            // For example, 0x7C and 0x85 give 0x65.
            if (pl[1] & 0x80) {
                out.insert(out.end(), start, start + 4);
                out.push_back((pl[0] & 0xE0) | (pl[1] & 0x1F));
            }
            // Fragments are simply appended, so the packets must be in sending order.
            out.insert(out.end(), pl.begin() + 2, pl.end());
        } else {
            out.insert(out.end(), start, start + 4);
            out.insert(out.end(), pl.begin(), pl.end());
        }
    }
    return out;
}

TEST_F(rtp_output_test, h264_video_packets_decode_and_sdp_is_stored) {
    {
        muxer_output slot;
        slot.set_config(test_config(output_rtp_video));
        feed(slot, interleave(test_video(96), test_audio(0)));
    }
    const auto packets = push_records("rtsp_send_packet", 0);
    ASSERT_GT(packets.size(), 100u);
    for (const auto& p : packets) {
        EXPECT_EQ(p.kind, 1);
        EXPECT_LE(p.bytes.size(), 1200u);
        if (!is_rtcp(p.bytes)) {
            EXPECT_EQ(p.bytes[1] & 0x7F, 96);
        }
    }
    const std::string path = saved("rtp.h264", h264_from_rtp(packets));
    EXPECT_TRUE(ffmpeg_decodes("-f h264 -i " + path));
    EXPECT_EQ(decoded_frames("-f h264 " + path, "v:0"), 100);

    const std::string sdp = build_rtsp_sdp(0);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check
    // that leaves the parameter sets open.
    EXPECT_EQ(sdp.rfind("v=0\r\no=- 18467 41 IN IP4 0.0.0.0\r\ns=Unnamed\r\ni=N/A\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                        "a=control:*\r\na=range:npt=0-\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                        "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=",
                        0),
              0u)
        << sdp;
    EXPECT_NE(sdp.find("\r\na=control:track1\r\n\r\n"), std::string::npos) << sdp;
    EXPECT_EQ(sdp.find("b=AS"), std::string::npos);
}

// RTP audio opens on the video header; AAC goes out as MPEG4-GENERIC access
// units without ADTS headers, G.711 at 8 kHz with its static payload type.
TEST_F(rtp_output_test, audio_outputs_payloads_and_sdp) {
    struct {
        const char* name;
        int selector;
        int rate;
        int channels;
        int payload_type;
        const char* rtpmap;
    } cases[] = {
        {"aac", 0, 48000, 2, 97, "a=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"},
        // Static payload types need no rtpmap line.
        {"alaw", 8, 8000, 1, 8, "a=control:track2\r\n"},
        {"ulaw", 9, 8000, 1, 0, "a=control:track2\r\n"},
    };
    const auto& header = test_video(96)[0];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without these two resets, packets and media lines of the previous case would be counted
        // in this one.
        push_records_clear();
        reset_sdp_table();
        muxer_config cfg = test_config(output_rtp_audio, 96, c.selector);
        cfg.sample_rate = c.rate;
        cfg.channels = c.channels;
        muxer_output slot;
        slot.set_config(cfg);
        EXPECT_EQ(slot.write_video(header.bytes.data(), int(header.bytes.size()), 2, header.pts), 0);
        const auto& audio = test_audio(c.selector, c.rate);
        ASSERT_FALSE(audio.empty());
        for (const auto& a : audio) EXPECT_EQ(slot.write_audio(a.bytes.data(), int(a.bytes.size()), a.pts), 0);
        slot.close();
        size_t media = 0;
        for (const auto& p : push_records("rtsp_send_packet", 0)) {
            EXPECT_EQ(p.kind, 0);
            if (is_rtcp(p.bytes)) continue;
            ++media;
            EXPECT_EQ(p.bytes[1] & 0x7F, c.payload_type);
            if (c.selector == 0) {
                // AU-headers-length, one 13+3-bit AU header, then raw AAC.
                const auto pl = rtp_payload(p.bytes);
                // The 16-bit AU header holds a 13-bit size above a 3-bit index. For example,
                // 0x0A40 >> 3 is 328, so the payload must be 332 bytes; equality also shows that
                // the packet carries a single access unit.
                const size_t au_size = ((pl[2] << 8) | pl[3]) >> 3;
                EXPECT_EQ(pl.size(), 4 + au_size);
                EXPECT_FALSE(pl[4] == 0xFF && (pl[5] & 0xF0) == 0xF0) << "ADTS header in the payload";
            }
        }
        // Guards against an empty capture, for which the loop above would check nothing.
        EXPECT_GT(media, audio.size() / 10);
        // The expected text must directly follow the media line, so an rtpmap line for G.711 would
        // make the search fail.
        EXPECT_NE(build_rtsp_sdp(0).find(std::string("m=audio 0 RTP/AVP ") + std::to_string(c.payload_type) +
                                         "\r\n" + c.rtpmap),
                  std::string::npos)
            << build_rtsp_sdp(0);
    }
}

}  // namespace

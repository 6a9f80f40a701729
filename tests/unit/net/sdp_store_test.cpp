// The SDP store: media lines kept per stream and the DESCRIBE body.
#include <gtest/gtest.h>

#include "unit/outputs/output_test_env.h"

namespace {

class sdp_store_test : public output_test {};

const char* h264_sdp =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\na=tool:libavformat\r\n"
    "m=video 0 RTP/AVP 96\r\nb=AS:1000\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1\r\na=control:streamid=0\r\n";

// From a whole description only the m= line and its rtpmap and fmtp attributes survive. Session
// lines, b=AS and the old a=control are dropped, the last because build_rtsp_sdp writes its own
// track numbers.
TEST_F(sdp_store_test, filter_keeps_media_rtpmap_and_fmtp_lines) {
    std::string out;
    filter_sdp_media(h264_sdp, out);
    EXPECT_EQ(out, "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n");
    out.clear();
    filter_sdp_media("m=audio 0 RTP/AVP 8\r\n\r\nm=video 0 RTP/AVP 96\r\n", out);
    EXPECT_EQ(out, "m=audio 0 RTP/AVP 8\r\n");  // the scan stops at an empty line
    out.clear();
    filter_sdp_media("m=video 0 RTP/AVP 96", out);  // no CR LF: not looked at
    EXPECT_EQ(out, "");
}

TEST_F(sdp_store_test, description_of_a_stream) {
    const std::string session =
        "v=0\r\no=- 18467 41 IN IP4 0.0.0.0\r\ns=Unnamed\r\ni=N/A\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
        "a=control:*\r\na=range:npt=0-\r\n";
    // With nothing stored the body is just the session block and a closing blank line.
    EXPECT_EQ(build_rtsp_sdp(1), session + "\r\n");

    store_sdp(1, true, false, h264_sdp, int(strlen(h264_sdp)));
    const std::string aac = "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n";
    store_sdp(1, false, false, aac.c_str(), int(aac.size()));
    store_sdp(1, false, false, "v=0\r\n", 5);  // nothing left after filtering: kept as it was
    // Tracks are numbered in body order, so video gets track1 and audio track2, and each control
    // line follows the lines stored for its medium.
    EXPECT_EQ(build_rtsp_sdp(1), session +
                                     "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"
                                     "a=control:track1\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
                                     "a=control:track2\r\n\r\n");

    // Fixed G.711 lines; multicast delivery names the group and TTL.
    config_stream(1).rtsp_g711 = 1;
    config_stream(1).rtsp_g711_8k = 1;
    config_stream(1).rtsp_g711_mu = 1;
    config_stream(1).rtsp_enable = 2;
    const std::string d = build_rtsp_sdp(1);
    EXPECT_NE(d.find("c=IN IP4 238.0.0.2/64\r\n"), std::string::npos) << d;
    // track2 followed at once by the closing blank line shows that the G.711 lines replace the
    // stored AAC section instead of being added as a third track.
    EXPECT_NE(d.find("m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000/1\r\na=control:track2\r\n\r\n"), std::string::npos)
        << d;

    // A new pass empties video and audio; the transport-stream line stays.
    store_sdp(1, false, true, "", 0);
    // With the other two sections empty, the transport-stream line is numbered from the start, as
    // track1.
    reset_sdp_table();
    const std::string after = build_rtsp_sdp(1);
    EXPECT_EQ(after.find("H264"), std::string::npos);
    EXPECT_NE(after.find("m=video 9400 RTP/AVP 33\r\na=control:track1\r\n"), std::string::npos);
}

TEST_F(sdp_store_test, match_stream_name_is_exact) {
    EXPECT_EQ(match_stream_name("/0"), 0);
    EXPECT_EQ(match_stream_name("/1"), 1);
    EXPECT_EQ(match_stream_name("/2"), -1);
    // A trailing slash is enough to miss: the whole name has to match, and -1 means no stream.
    EXPECT_EQ(match_stream_name("/0/"), -1);
    config_stream(0).rtsp_uri.assign("/Live");
    EXPECT_EQ(match_stream_name("/live"), -1);
    config_stream(1).rtsp_uri.assign("/Live");
    // Both streams now have the same name, and the lower index wins.
    EXPECT_EQ(match_stream_name("/Live"), 0);
}

}  // namespace

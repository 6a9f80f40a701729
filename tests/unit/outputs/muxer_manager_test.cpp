// The manager's output table from the settings, its routing of frames and
// blocks, the queue limits, and the fan-out in front of it.
#include <gtest/gtest.h>

#include "net/sdp_store.h"
#include "outputs/frame_fanout.h"
#include "outputs/muxed_fanout.h"
#include "outputs/muxer_manager.h"
#include "outputs/push_seams.h"
#include "unit/outputs/loopback_sockets.h"
#include "unit/outputs/output_test_env.h"

namespace {

class muxer_manager_test : public output_test {
protected:
    muxer_manager& m = muxer_manager::instance();
    muxer_config cfg(int s, int k) { return m.slot(s, k).config(); }
};

TEST_F(muxer_manager_test, start_configures_the_nine_outputs_from_settings) {
    config_stream(1).venc_bitrate = 2000;
    config_stream(1).aenc_codec = 6;  // MP2
    config_stream(1).rtmp_publish_enable = 1;
    config_stream(1).rtmp_publish_uri.assign("RTSP://10.0.0.5/live");
    config_stream(1).rtsp_g711 = 1;
    config_stream(1).rtsp_g711_mu = 1;
    start_all_muxers();
    EXPECT_EQ(muxer_manager::rtmp_status(0), -1);

    struct {
        int stream, output, type, enabled, audio_codec;
        std::string url;
    } cases[] = {
        {0, 0, output_ts, 1, 0, ""},
        {0, 1, output_flv, 1, 0, ""},
        {0, 2, output_rtmp, 0, 0, "rtmp://127.0.0.1/live/0"},
        {0, 3, output_hls_ts, 0, 0, "/0.m3u8"},
        {0, 4, output_rtp_video, 1, 0, ""},
        {0, 5, output_rtp_audio, 1, 0, ""},
        {0, 6, output_rtp_ts, 0, 0, ""},
        {0, 7, output_hls_fmp4, 0, 0, fmp4_dir() + "0_mp4.m3u8"},
        {0, 8, output_fmp4, 1, 0, fmp4_dir() + "0.mp4"},
        // MP2 stream: FLV and RTMP carry AAC; RTSP push by an upper-case URL;
        // G.711 µ-law RTP audio.
        {1, 0, output_ts, 1, 6, ""},
        {1, 1, output_flv, 1, 1, ""},
        {1, 2, output_rtsp_push, 1, 1, "RTSP://10.0.0.5/live"},
        {1, 5, output_rtp_audio, 1, 9, ""},
        {1, 8, output_fmp4, 1, 6, fmp4_dir() + "1.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.stream) + "/" + std::to_string(c.output));
        const muxer_config x = cfg(c.stream, c.output);
        EXPECT_EQ(x.stream_index, c.stream);
        EXPECT_EQ(x.output_type, c.type);
        EXPECT_EQ(x.enabled, c.enabled);
        EXPECT_EQ(x.audio_codec, c.audio_codec);
        EXPECT_EQ(x.url, c.url);
    }
    const muxer_config ts0 = cfg(0, 0);
    EXPECT_EQ(ts0.video_codec, 265);
    EXPECT_EQ(ts0.width, 3840);
    EXPECT_EQ(ts0.video_bitrate, 8000000);
    EXPECT_EQ(ts0.ts_write_size, 7 * 188);
    EXPECT_EQ(ts0.channels, 2);
    EXPECT_EQ(ts0.audio_enabled, 1);
    EXPECT_EQ(cfg(1, 0).video_bitrate, 2000000);
    const muxer_config g711 = cfg(1, 5);
    EXPECT_EQ(g711.channels, 1);
    EXPECT_EQ(g711.sample_rate, 8000);
    stop_all_muxers();
}

// The RTP transport-stream output and the RTP video/audio outputs follow
// ts_over_rtsp, rtp_multicast and multicast_enable.
TEST_F(muxer_manager_test, rtp_outputs_follow_the_delivery_settings) {
    struct {
        uint32_t ts_over_rtsp, rtp_multicast, multicast_enable;
        int rtp_video, rtp_ts;
    } cases[] = {
        {0, 0, 0, 1, 0}, {1, 0, 0, 0, 1}, {0, 1, 1, 1, 1}, {0, 1, 0, 1, 0}, {0, 3, 1, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.ts_over_rtsp) + std::to_string(c.rtp_multicast) +
                     std::to_string(c.multicast_enable));
        config_system().ts_over_rtsp = c.ts_over_rtsp;
        config_system().rtp_multicast = c.rtp_multicast;
        config_stream(0).multicast_enable = c.multicast_enable;
        m.start(0, 0);
        EXPECT_EQ(cfg(0, 4).enabled, c.rtp_video);
        EXPECT_EQ(cfg(0, 5).enabled, c.rtp_video);
        EXPECT_EQ(cfg(0, 6).enabled, c.rtp_ts);
        m.stop(0, 0);
    }
}

// Real frames through the fan-out reach every enabled output of the stream.
TEST_F(muxer_manager_test, fanout_feeds_every_enabled_output) {
    auto& sc = config_stream(0);
    sc.venc_codec = 96;
    sc.venc_width = 320;
    sc.venc_height = 240;
    sc.venc_framerate = 25;
    sc.http_hls_enable = 1;
    config_system().hls_splitter_time = 1;
    start_all_muxers();
    for (const auto& f : interleave(test_video(96), test_audio(0))) {
        if (f.video)
            fanout_video_frame(0, 96, f.bytes.data(), int(f.bytes.size()), f.kind, f.pts);
        else
            fanout_aac_frame(0, f.bytes.data(), int(f.bytes.size()), f.pts);
    }
    stop_all_muxers();
    for (const char* entry : {"web_push_ts", "flv_split_write", "fmp4_write", "ts_segment_write", "record_sink"})
        EXPECT_FALSE(push_records(entry, 0).empty()) << entry;
    int video_packets = 0, audio_packets = 0;
    for (const auto& r : push_records("rtsp_send_packet", 0)) (r.kind == 1 ? video_packets : audio_packets)++;
    EXPECT_GT(video_packets, 100);
    EXPECT_GT(audio_packets, 10);
    // The TS blocks went to the HTTP clients and to the recorder, in that order.
    const auto all = push_records();
    size_t web = 0, rec = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].entry == "web_push_ts") web = i;
        if (all[i].entry == "record_sink" && all[i].bytes.size() && !rec) rec = i;
    }
    EXPECT_LT(0u, rec);
    EXPECT_EQ(all[rec - 1].entry, "web_push_ts");
    (void)web;
    const std::string ts = saved("fanout.ts", joined("web_push_ts", 0));
    EXPECT_TRUE(ffmpeg_decodes("-i " + ts));
    EXPECT_EQ(decoded_frames(ts, "a:0") > 100, true);
    EXPECT_TRUE(ffmpeg_decodes("-i " + saved("fanout.flv", joined("flv_split_write", 0))));
    EXPECT_TRUE(ffmpeg_decodes("-i " + saved("fanout.mp4", joined("fmp4_write", 0))));
}

TEST_F(muxer_manager_test, fanout_switches_and_jpeg_path) {
    start_all_muxers();
    const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
    config_system().debug_off_stream = 1;
    fanout_video_frame(0, 1002, jpeg, 4, 1, test_base_us);
    EXPECT_TRUE(push_records().empty());
    config_system().debug_off_stream = 0;
    // With RTSP off (its RTP/JPEG route has a test of its own) a picture
    // reaches the web streams alone, none of the other outputs.
    config_stream(1).rtsp_enable = 0;
    fanout_video_frame(1, 1002, jpeg, 4, 1, test_base_us);
    const auto recs = push_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].entry, "web_push_jpeg");
    EXPECT_EQ(recs[0].stream, 1);
    // A recording cut (no bytes) reaches only the recorder.
    push_records_clear();
    ts_fanout(0, nullptr, 0);
    ASSERT_EQ(push_records().size(), 1u);
    EXPECT_EQ(push_records()[0].entry, "record_sink");
    EXPECT_EQ(push_records()[0].kind, 1);
}

// A JPEG stream has no parameter-set header: its pictures open the RTP video
// output themselves and leave as RTP/JPEG (payload type 26), one marked last
// packet a picture, 8-pixel blocks in the JPEG header; the RTP audio output
// opens with them and every picture reaches the web streams as it came.
TEST_F(muxer_manager_test, jpeg_pictures_reach_rtsp_as_rtp_jpeg) {
    auto& sc = config_stream(0);
    sc.venc_codec = 1002;
    sc.venc_width = 320;
    sc.venc_height = 240;
    sc.venc_framerate = 25;
    sc.rtsp_enable = 1;
    start_all_muxers();
    const auto& video = test_video(1002);
    ASSERT_EQ(video.size(), 100u);
    for (const auto& f : interleave(video, test_audio(0))) {
        if (f.video)
            fanout_video_frame(0, 1002, f.bytes.data(), int(f.bytes.size()), f.kind, f.pts);
        else
            fanout_aac_frame(0, f.bytes.data(), int(f.bytes.size()), f.pts);
    }
    stop_all_muxers();

    int packets = 0, ends = 0, other_type = 0, other_size = 0, audio = 0;
    for (const auto& r : push_records("rtsp_send_packet", 0)) {
        if (r.kind != 1) {
            ++audio;
            continue;
        }
        ASSERT_GE(r.bytes.size(), 20u);  // RTP header and the JPEG header
        const uint8_t* p = r.bytes.data();
        if (p[1] >= 200 && p[1] <= 204) continue;  // RTCP
        ++packets;
        ends += (p[1] & 0x80) != 0;
        other_type += (p[1] & 0x7f) != 26;
        other_size += p[12 + 6] != 320 / 8 || p[12 + 7] != 240 / 8;
    }
    EXPECT_GT(packets, 100);
    EXPECT_EQ(ends, 100);
    EXPECT_EQ(other_type, 0);
    EXPECT_EQ(other_size, 0);
    EXPECT_GT(audio, 10);
    const std::string sdp = build_rtsp_sdp(0);
    EXPECT_NE(sdp.find("m=video 0 RTP/AVP 26"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("m=audio"), std::string::npos) << sdp;
    const auto pictures = push_records("web_push_jpeg", 0);
    ASSERT_EQ(pictures.size(), video.size());
    EXPECT_EQ(pictures.back().bytes, video.back().bytes);
    EXPECT_TRUE(push_records("web_push_ts", 0).empty());
}

// Outputs a JPEG stream leaves without pictures are named once at the start
// of a pass; an H.264 stream with the same outputs names none.
TEST_F(muxer_manager_test, outputs_without_jpeg_are_named_at_start) {
    auto& sc = config_stream(0);
    sc.http_fmp4_enable = 1;
    sc.http_private_enable = 1;
    sc.multicast_enable = 0;
    sc.http_hls_fmp4_enable = 0;
    for (uint32_t codec : {1002u, 96u}) {
        sc.venc_codec = codec;
        testing::internal::CaptureStdout();
        m.start(0, 0);
        const std::string out = testing::internal::GetCapturedStdout();
        m.stop(0, 0);
        const bool jpeg = codec == 1002;
        EXPECT_EQ(out.find("stream 0: the fragmented MP4 output carries no JPEG pictures\n") != std::string::npos, jpeg)
            << out;
        EXPECT_EQ(out.find("stream 0: the private stream output carries no JPEG pictures\n") != std::string::npos, jpeg)
            << out;
        EXPECT_EQ(out.find("HLS with fragmented MP4"), std::string::npos) << out;
        EXPECT_EQ(out.find("UDP/RTP"), std::string::npos) << out;
    }
}

// Transport-stream blocks go to UDP, the SRT queue and the RTP transport
// stream as the settings say; the queues stop at their limits. UDP goes to
// a loopback receiver, the SRT caller to a loopback port nobody serves.
TEST_F(muxer_manager_test, ts_blocks_and_queue_limits) {
    udp_receiver udp;
    auto& sc = config_stream(0);
    sc.multicast_enable = 1;
    sc.multicast_ip.assign("127.0.0.1");
    sc.multicast_port = static_cast<uint32_t>(udp.port());
    sc.srt_publish_enable = 1;
    sc.srt_publish_uri.assign("srt://127.0.0.1:" + std::to_string(closed_loopback_port()));
    // The SRT thread takes the first block, fails to send it and waits.
    muxer_manager::seams().pause = [&](int s, int) { return m.wait_stop(s, 60000); };
    m.start(0, 0);
    // Switched on after the start: the queues take entries, but no push
    // thread runs to drain them (and none reaches for a server).
    sc.rtmp_enable = 1;
    sc.hls_publish_enable = 1;
    const std::vector<uint8_t> block(7 * 188, 0x47);
    m.write_ts_block(0, block.data(), int(block.size()));
    ASSERT_TRUE(udp.wait_count(1));
    for (int i = 0; i < 50 && m.srt_queue(0).size() != 0; ++i) usleep(10000);
    ASSERT_EQ(m.srt_queue(0).size(), 0u);
    for (int i = 0; i < 310; ++i) m.write_ts_block(0, block.data(), int(block.size()));
    EXPECT_TRUE(udp.wait_count(311));
    EXPECT_EQ(udp.sizes(), std::vector<size_t>(311, block.size()));
    EXPECT_EQ(m.srt_queue(0).size(), 300u);

    const auto& h = test_video(96)[0];
    for (int i = 0; i < 510; ++i) m.push_video(0, 96, h.bytes.data(), int(h.bytes.size()), 0, test_base_us + i);
    EXPECT_EQ(m.rtmp_queue(0).size(), 500u);
    tuft::shared_buffer first;
    ASSERT_TRUE(muxer_manager::pop_packet(m.rtmp_queue(0), first));
    EXPECT_EQ(first.pts, test_base_us);
    EXPECT_EQ(first.channel, 0);
    EXPECT_EQ(first.size(), h.bytes.size());
    // Pictures were lost to the full queue: with room again, the pictures
    // that follow them wait for the next key picture, which a player can
    // decode from; the queue starts again there.
    m.push_video(0, 96, h.bytes.data(), int(h.bytes.size()), 0, test_base_us + 510);
    EXPECT_EQ(m.rtmp_queue(0).size(), 499u);
    m.push_video(0, 96, h.bytes.data(), int(h.bytes.size()), 1, test_base_us + 511);
    ASSERT_EQ(m.rtmp_queue(0).size(), 500u);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(muxer_manager::pop_packet(m.rtmp_queue(0), first));
    m.push_video(0, 96, h.bytes.data(), int(h.bytes.size()), 0, test_base_us + 512);
    EXPECT_EQ(m.rtmp_queue(0).size(), 499u);

    tuft::shared_buffer segment;
    for (int i = 0; i < 35; ++i) m.queue_hls_segment(0, segment);
    EXPECT_EQ(m.hls_queue(0).size(), 30u);

    m.stop(0, 0);
    muxer_manager::seams() = push_seams();
    EXPECT_EQ(m.rtmp_queue(0).size(), 0u);
    EXPECT_EQ(m.hls_queue(0).size(), 0u);
    EXPECT_EQ(m.srt_queue(0).size(), 300u);  // sent first at the next pass
    m.srt_queue(0).clear();
}

// Audio writers: only frames of a slot's own codec reach it; AAC and MP3
// also feed FLV and the RTMP queue, MP2 neither.
TEST_F(muxer_manager_test, audio_writers_route_by_codec) {
    struct {
        int selector;
        size_t rtmp_entries;
    } cases[] = {{0, 3}, {4, 3}, {6, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        config_stream(0).aenc_codec = c.selector;
        config_stream(0).rtmp_enable = 1;
        m.start(0, 0);
        const uint8_t frame[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        for (int i = 0; i < 3; ++i) {
            if (c.selector == 0) m.write_aac(0, frame, 9, test_base_us + i);
            if (c.selector == 4) m.write_mp3(0, frame, 9, test_base_us + i);
            if (c.selector == 6) m.write_mp2(0, frame, 9, test_base_us + i);
        }
        EXPECT_EQ(m.rtmp_queue(0).size(), c.rtmp_entries);
        tuft::shared_buffer e;
        if (muxer_manager::pop_packet(m.rtmp_queue(0), e)) {
            EXPECT_EQ(e.key, 3);
        }
        m.stop(0, 0);
    }
}

}  // namespace

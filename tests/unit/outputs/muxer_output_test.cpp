// Output slots: lazy open at the parameter-set header, back-off after a
// failed open, HLS segment cuts and recording file cuts.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "outputs/aac_audio_config.h"
#include "outputs/ffmpeg_muxer.h"
#include "outputs/http_stream_buffers.h"
#include "unit/outputs/output_test_env.h"

namespace {

class muxer_output_test : public output_test {};

TEST_F(muxer_output_test, opens_at_first_header_and_never_writes_it) {
    muxer_output slot;
    slot.set_config(test_config(output_ts));
    const auto& v = test_video(96);
    ASSERT_EQ(v[0].kind, 2);
    // Pictures before the first header are refused; audio is dropped quietly.
    EXPECT_EQ(slot.write_video(v[1].bytes.data(), int(v[1].bytes.size()), 1, v[1].pts), -1);
    EXPECT_EQ(slot.write_audio(test_audio(0)[0].bytes.data(), 100, v[0].pts), 0);
    EXPECT_FALSE(slot.is_open());
    EXPECT_EQ(slot.write_video(v[0].bytes.data(), int(v[0].bytes.size()), 2, v[0].pts), 0);
    EXPECT_TRUE(slot.is_open());
    EXPECT_EQ(slot.config().video_header, v[0].bytes);
    const std::vector<uint8_t> asc = {0x11, 0x90};
    EXPECT_EQ(slot.config().audio_config, asc);
    // A later header is not written to the open output.
    EXPECT_EQ(slot.write_video(v[0].bytes.data(), int(v[0].bytes.size()), 2, v[0].pts), 0);

    // A disabled output refuses video and ignores audio and data.
    muxer_config off = test_config(output_ts);
    off.enabled = 0;
    muxer_output disabled;
    disabled.set_config(off);
    EXPECT_EQ(disabled.write_video(v[0].bytes.data(), int(v[0].bytes.size()), 2, v[0].pts), -1);
    EXPECT_EQ(disabled.write_audio(v[0].bytes.data(), 10, v[0].pts), 0);
    EXPECT_EQ(disabled.write_data(v[0].bytes.data(), 10), 0);
    EXPECT_FALSE(disabled.is_open());
}

TEST_F(muxer_output_test, failed_open_skips_twenty_headers) {
    muxer_config bad = test_config(output_ts);
    bad.width = 0;  // refused by the muxer
    muxer_output slot;
    slot.set_config(bad);
    const auto& h = test_video(96)[0];
    EXPECT_EQ(slot.write_video(h.bytes.data(), int(h.bytes.size()), 2, h.pts), -1);
    EXPECT_EQ(slot.open_backoff(), 20);
    slot.set_config(test_config(output_ts));  // would open now, but the back-off holds
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(slot.write_video(h.bytes.data(), int(h.bytes.size()), 2, h.pts), -1) << i;
        EXPECT_FALSE(slot.is_open());
    }
    EXPECT_EQ(slot.write_video(h.bytes.data(), int(h.bytes.size()), 2, h.pts), 0);
    EXPECT_TRUE(slot.is_open());

    // close() resets the back-off.
    slot.set_config(bad);
    slot.close();
    EXPECT_EQ(slot.write_video(h.bytes.data(), int(h.bytes.size()), 2, h.pts), -1);
    slot.close();
    EXPECT_EQ(slot.open_backoff(), 0);
}

size_t lines_with(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A container that refuses a codec (G.711 in MP4): the output is tried
// again at every parameter-set header, but the failure is printed once until
// the output is closed (the end of a pass), FFmpeg's own lines included.
TEST_F(muxer_output_test, container_refusing_the_codec_is_retried_but_reported_once) {
    muxer_output slot;
    muxer_config cfg = test_config(output_fmp4, 96, 8);
    cfg.sample_rate = 8000;
    slot.set_config(cfg);
    const auto& v = test_video(96);
    auto feed_all = [&] {
        int headers = 0, failures = 0;
        for (const auto& f : v) {
            const int r = slot.write_video(f.bytes.data(), int(f.bytes.size()), f.kind, f.pts);
            headers += f.kind == 2;
            failures += f.kind != 2 && r != 0 && f.kind == 1;
        }
        return std::make_pair(headers, failures);
    };
    fflush(stdout);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto first = feed_all();
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_GE(first.first, 3);
    EXPECT_EQ(first.second, first.first);  // retried, and failing, at every header
    EXPECT_EQ(lines_with(out, "avformat_write_header failed"), 1u);
    EXPECT_EQ(lines_with(out, "write_video id(0), type(9)"), 1u);
    EXPECT_EQ(lines_with(err, "not currently supported in container"), 1u) << err;
    EXPECT_EQ(lines_with(err, "Output #0, mp4"), 1u);
    // A new pass reports it once more.
    slot.close();
    testing::internal::CaptureStdout();
    feed_all();
    fflush(stdout);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines_with(out, "avformat_write_header failed"), 1u);
}

// A frame shared between the outputs is their own copy: the caller's bytes
// may change as soon as the write returns, even while a multiplexer still
// holds the frame for interleaving.
TEST_F(muxer_output_test, shared_frame_outlives_the_callers_bytes) {
    auto run = [](bool shared) {
        push_records_clear();
        muxer_output ts, flv;
        ts.set_config(test_config(output_ts));
        flv.set_config(test_config(output_flv));
        reset_flv_splitters();
        std::vector<uint8_t> scratch;
        for (const auto& f : interleave(test_video(96), test_audio(0))) {
            scratch = f.bytes;
            {
                std::unique_ptr<shared_frame_scope> scope;
                if (shared) scope.reset(new shared_frame_scope(scratch.data(), int(scratch.size())));
                for (muxer_output* o : {&ts, &flv}) {
                    if (f.video)
                        o->write_video(scratch.data(), int(scratch.size()), f.kind, f.pts);
                    else
                        o->write_audio(scratch.data(), int(scratch.size()), f.pts);
                }
            }
            std::fill(scratch.begin(), scratch.end(), 0xFF);
        }
        ts.close();
        flv.close();
        return std::make_pair(joined("web_push_ts", 0), joined("flv_split_write", 0));
    };
    const auto copied = run(false);
    ASSERT_GT(copied.first.size(), 10000u);
    ASSERT_GT(copied.second.size(), 10000u);
    EXPECT_TRUE(run(true) == copied);
}

// HLS transport stream: a cut at the first header at least hls_splitter_time
// after the previous cut; each segment decodes on its own.
TEST_F(muxer_output_test, hls_segments_cut_at_headers_and_decode) {
    config_system().hls_splitter_time = 2;
    muxer_output slot;
    slot.set_config(test_config(output_hls_ts));
    feed(slot, interleave(test_video(96, 8), test_audio(0, 48000, 8)));
    EXPECT_EQ(slot.last_cut(), test_base_us + 6000000);

    std::vector<std::vector<uint8_t>> segments(1);
    std::vector<int64_t> durations;
    for (const auto& r : push_records("ts_segment_write", 0)) {
        if (r.kind == 1) {
            durations.push_back(r.value);
            segments.emplace_back();
        } else {
            segments.back().insert(segments.back().end(), r.bytes.begin(), r.bytes.end());
        }
    }
    EXPECT_EQ(durations, (std::vector<int64_t>{2000000, 2000000, 2000000}));
    ASSERT_EQ(segments.size(), 4u);
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string path = saved("seg" + std::to_string(i) + ".ts", segments[i]);
        EXPECT_TRUE(ffmpeg_decodes("-i " + path));
        EXPECT_EQ(decoded_frames(path, "v:0"), 50);
    }

    // A new pass keeps last_cut: its first header only moves it on.
    slot.close();
    push_records_clear();
    const auto& h = test_video(96)[0];
    slot.write_video(h.bytes.data(), int(h.bytes.size()), 2, test_base_us + 60000000);
    EXPECT_EQ(slot.last_cut(), test_base_us + 60000000);
    for (const auto& r : push_records("ts_segment_write", 0)) EXPECT_NE(r.kind, 1);
}

// Recording cuts on stream 0's transport stream: the first header after a
// recording was armed starts the period, later ones cut every file_split_time.
TEST_F(muxer_output_test, recording_file_cuts) {
    auto& sys = config_system();
    sys.file_split_time = 3;
    for (int stream : {0, 1}) {
        SCOPED_TRACE(stream);
        push_records_clear();
        sys.recording = 1;
        sys.record_start_ts = 0;
        muxer_output slot;
        slot.set_config(test_config(output_ts, 96, 0, stream));
        feed(slot, test_video(96, 8));
        int cuts = 0;
        for (const auto& r : push_records("record_sink", stream)) cuts += r.kind;
        if (stream == 0) {
            EXPECT_EQ(cuts, 2);
            EXPECT_EQ(sys.record_start_ts.load(), test_base_us + 6000000);
        } else {
            EXPECT_EQ(cuts, 0);
            EXPECT_EQ(sys.record_start_ts.load(), 0);
        }
    }
    sys.recording = 0;
    sys.record_start_ts = 0;
}

// The RTP transport-stream output opens at its first block and writes it in
// the same call; its SDP is the fixed MP2T line.
TEST_F(muxer_output_test, rtp_transport_stream_opens_on_first_block) {
    config_system().ts_over_rtsp = 1;
    muxer_output slot;
    slot.set_config(test_config(output_rtp_ts));
    std::vector<uint8_t> block(7 * 188, 0xFF);
    for (size_t i = 0; i < block.size(); i += 188) block[i] = 0x47;
    EXPECT_EQ(slot.write_data(block.data(), int(block.size())), 0);
    EXPECT_TRUE(slot.is_open());
    // An RTCP sender report may come first; then the block in one packet.
    std::vector<push_record> packets;
    for (auto& p : push_records("rtsp_send_packet", 0))
        if (p.bytes.size() > 1 && (p.bytes[1] < 200 || p.bytes[1] > 210)) packets.push_back(p);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].kind, 1);
    ASSERT_EQ(packets[0].bytes.size(), 12 + block.size());
    EXPECT_EQ(packets[0].bytes[1] & 0x7F, 33);
    EXPECT_NE(build_rtsp_sdp(0).find("m=video 9400 RTP/AVP 33\r\na=control:track1\r\n"), std::string::npos);
}

TEST(aac_audio_config_test, audio_specific_config_per_selector) {
    struct {
        int selector, rate, channels;
        uint8_t b0, b1;
    } cases[] = {
        {0, 48000, 2, 0x11, 0x90}, {1, 48000, 2, 0x13, 0x10}, {2, 48000, 2, 0x13, 0x08},
        {0, 44100, 2, 0x12, 0x10}, {0, 8000, 1, 0x15, 0x88},  {0, 12345, 2, 0x10, 0x10},
        {4, 48000, 2, 0x11, 0x90},
    };
    for (const auto& c : cases) {
        uint8_t out[2];
        EXPECT_EQ(aac_audio_config(c.selector, c.rate, c.channels, out), c.b0);
        EXPECT_EQ(out[0], c.b0) << c.selector << " " << c.rate;
        EXPECT_EQ(out[1], c.b1) << c.selector << " " << c.rate;
    }
}

}  // namespace

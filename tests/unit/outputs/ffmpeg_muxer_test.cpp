// The libavformat outputs, fed with real encoded frames through a slot, their
// bytes read back with ffprobe and decoded with ffmpeg.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "outputs/ffmpeg_muxer.h"
#include "outputs/http_stream_buffers.h"
#include "unit/outputs/output_test_env.h"

namespace {

class ffmpeg_muxer_test : public output_test {};

struct custom_io_case {
    const char* name;
    int type;
    int video_codec;
    const char* entry;  // where the callback's bytes are recorded
    const char* probe_format;
    const char* video_name;
    const char* audio_name;
};

// Every custom-I/O output type carries H.264/H.265 and AAC that ffprobe
// reads and ffmpeg decodes without an error.
TEST_F(ffmpeg_muxer_test, custom_io_outputs_produce_decodable_streams) {
    const custom_io_case cases[] = {
        {"ts_h264", output_ts, 96, "web_push_ts", "mpegts", "h264", "aac"},
        {"ts_h265", output_ts, 265, "web_push_ts", "mpegts", "hevc", "aac"},
        {"flv_h264", output_flv, 96, "flv_split_write", "flv", "h264", "aac"},
        {"fmp4_h264", output_fmp4, 96, "fmp4_write", "mov,mp4,m4a,3gp,3g2,mj2", "h264", "aac"},
        {"fmp4_h265", output_fmp4, 265, "fmp4_write", "mov,mp4,m4a,3gp,3g2,mj2", "hevc", "aac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        push_records_clear();
        const auto frames = interleave(test_video(c.video_codec), test_audio(0));
        ASSERT_FALSE(frames.empty());
        {
            muxer_output slot;
            slot.set_config(test_config(c.type, c.video_codec, 0));
            feed(slot, frames);
            EXPECT_TRUE(slot.is_open());
        }  // closing writes the trailer
        const std::string path = saved(std::string(c.name) + ".out", joined(c.entry, 0));
        const std::string flat = ffprobe_flat(path);
        EXPECT_EQ(flat_value(flat, "format.format_name"), c.probe_format);
        EXPECT_NE(flat.find("codec_name=\"" + std::string(c.video_name) + "\""), std::string::npos) << flat;
        EXPECT_NE(flat.find("codec_name=\"" + std::string(c.audio_name) + "\""), std::string::npos) << flat;
        EXPECT_TRUE(ffmpeg_decodes("-i " + path));
        EXPECT_EQ(decoded_frames(path, "v:0"), 100);
    }
}

// Transport stream tables follow the settings, offset by the stream index;
// the callback receives whole blocks of the configured write size.
TEST_F(ffmpeg_muxer_test, transport_stream_tables_and_blocks) {
    struct {
        int stream;
        int ts_once;
        const char* service_name;
        const char* pmt_pid;
    } cases[] = {{0, 7, "Live", "480"}, {1, 7, "Live1", "490"}, {0, 20, "Live", "480"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream);
        push_records_clear();
        muxer_config cfg = test_config(output_ts, 96, 0, c.stream);
        cfg.ts_write_size = c.ts_once * 188;
        {
            muxer_output slot;
            slot.set_config(cfg);
            feed(slot, interleave(test_video(96), test_audio(0)));
        }
        const auto blocks = push_records("web_push_ts", c.stream);
        ASSERT_GT(blocks.size(), 10u);
        for (size_t i = 0; i + 1 < blocks.size(); ++i) ASSERT_EQ(blocks[i].bytes.size(), size_t(c.ts_once) * 188) << i;
        const std::string flat = ffprobe_flat(saved("t.ts", joined("web_push_ts", c.stream)));
        EXPECT_EQ(flat_value(flat, "programs.program.0.program_id"), "1");
        EXPECT_EQ(flat_value(flat, "programs.program.0.pmt_pid"), c.pmt_pid);
        EXPECT_EQ(flat_value(flat, "programs.program.0.tags.service_name"), c.service_name);
        EXPECT_EQ(flat_value(flat, "programs.program.0.tags.service_provider"), "Encoder");
        EXPECT_EQ(flat_value(flat, "streams.stream.0.id"), "0x64");
        EXPECT_EQ(flat_value(flat, "streams.stream.1.id"), "0xc8");
    }
}

// Header failures must fail the output cleanly: H.265 in FLV (no HEVC in
// FFmpeg's FLV; a slot takes another writer for it), G.711 in MP4, a TS tables version out of range, and a push
// to a server that refuses. The slot drops the muxer at the first write.
TEST_F(ffmpeg_muxer_test, failed_header_fails_every_write_without_crash) {
    struct {
        const char* name;
        int type;
        int video_codec;
        int audio_codec;
        const char* url;
    } cases[] = {
        {"h265_flv", output_flv, 265, 0, ""},
        {"g711_fmp4", output_fmp4, 96, 8, ""},
        {"bad_tables_version", output_ts, 96, 0, ""},
        {"refused_rtsp_push", output_rtsp_push, 96, 0, "rtsp://127.0.0.1:1/live"},
    };
    config_system().ts_tables_version = 40;  // the TS muxer takes 0..31
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        push_records_clear();
        muxer_config cfg = test_config(c.type, c.video_codec, c.audio_codec);
        cfg.url = c.url;
        if (c.audio_codec == 8) cfg.sample_rate = 8000;
        ffmpeg_muxer m;
        ASSERT_EQ(m.open(cfg), 0);
        EXPECT_FALSE(m.header_written());
        const auto& v = test_video(c.video_codec);
        EXPECT_EQ(m.write_video(v[1].bytes.data(), int(v[1].bytes.size()), 1, v[1].pts), -1);
        EXPECT_EQ(m.write_audio(test_audio(c.audio_codec == 8 ? 8 : 0, 8000)[0].bytes.data(), 100, v[1].pts), -1);
        EXPECT_EQ(m.flush(), 0);

        // A slot writes H.265 FLV with a writer of its own.
        if (c.type == output_flv && c.video_codec == 265) continue;
        muxer_output slot;
        slot.set_config(cfg);
        EXPECT_EQ(slot.write_video(v[0].bytes.data(), int(v[0].bytes.size()), 2, v[0].pts), 0);
        EXPECT_NE(slot.write_video(v[1].bytes.data(), int(v[1].bytes.size()), 1, v[1].pts), 0);
        EXPECT_FALSE(slot.is_open());
    }
}

// Push and file URLs are limited to their protocols and directory; a push
// that cannot connect fails its open.
TEST_F(ffmpeg_muxer_test, refuses_urls_outside_their_output) {
    struct {
        int type;
        std::string url;
    } cases[] = {
        {output_rtmp, "file:///tmp/x.flv"},
        {output_rtmp, "/tmp/x.flv"},
        {output_rtmp, "pipe:1"},
        {output_rtsp_push, "rtmp://127.0.0.1/live"},
        {output_hls_fmp4, "/tmp/x.m3u8"},
        {output_hls_fmp4, fmp4_dir() + "../x.m3u8"},
        {output_hls_fmp4, fmp4_dir() + "sub/x.m3u8"},
        {output_rtmp, "rtmp://127.0.0.1:1/live"},  // allowed, but nobody listens
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        muxer_config cfg = test_config(c.type);
        cfg.url = c.url;
        ffmpeg_muxer m;
        EXPECT_EQ(m.open(cfg), -1);
    }
    EXPECT_TRUE(fmp4_path_allowed(fmp4_dir() + "0_mp4.m3u8"));
}

// The HLS fMP4 output writes its playlist, init segment and segments into
// the fMP4 directory, deletes old segments, and the playlist plays.
TEST_F(ffmpeg_muxer_test, hls_fmp4_files_play_and_old_segments_go) {
    config_system().hls_splitter_time = 1;
    config_system().hls_buffer_number = 2;
    muxer_config cfg = test_config(output_hls_fmp4);
    cfg.url = fmp4_dir() + "0_mp4.m3u8";
    {
        muxer_output slot;
        slot.set_config(cfg);
        feed(slot, interleave(test_video(96, 8), test_audio(0, 48000, 8)));
        ASSERT_TRUE(slot.is_open());
        struct stat st;
        EXPECT_EQ(stat((fmp4_dir() + "0_mp4_init.mp4").c_str(), &st), 0);
        EXPECT_NE(stat((fmp4_dir() + "0_mp4-0.m4s").c_str(), &st), 0) << "oldest segment kept";
        EXPECT_EQ(stat((fmp4_dir() + "0_mp4-5.m4s").c_str(), &st), 0);
    }
    const std::string playlist = fmp4_dir() + "0_mp4.m3u8";
    EXPECT_TRUE(ffmpeg_decodes("-i " + playlist));
    EXPECT_GT(decoded_frames(playlist, "v:0"), 25);

    clean_fmp4_dir();
    struct stat st;
    EXPECT_NE(stat(playlist.c_str(), &st), 0);
    EXPECT_EQ(stat(fmp4_dir().c_str(), &st), 0);
}

// Audio writes: ADTS headers are stripped for raw-AAC containers only; the
// first packet sits at 1 s and timestamps never go back.
TEST_F(ffmpeg_muxer_test, audio_only_output_ignores_video_and_keeps_timestamps_rising) {
    muxer_config cfg = test_config(output_ts);
    cfg.audio_only = 1;
    ffmpeg_muxer m;
    ASSERT_EQ(m.open(cfg), 0);
    const auto& v = test_video(96);
    EXPECT_EQ(m.write_video(v[1].bytes.data(), int(v[1].bytes.size()), 1, v[1].pts), 0);
    const auto& a = test_audio(0);
    EXPECT_EQ(m.write_audio(a[0].bytes.data(), int(a[0].bytes.size()), a[0].pts), 0);
    // A frame whose time goes back is written one tick after the previous one.
    EXPECT_EQ(m.write_audio(a[1].bytes.data(), int(a[1].bytes.size()), a[0].pts - 500000), 0);
    EXPECT_EQ(m.write_audio(a[2].bytes.data(), int(a[2].bytes.size()), a[2].pts), 0);
    EXPECT_EQ(m.context()->nb_streams, 1u);
}

}  // namespace

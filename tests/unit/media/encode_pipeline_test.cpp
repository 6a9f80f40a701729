// The encode pipeline on the simulated board: both capture workers, the
// stand-in encoder channels, extraction, the frame queue and the dispatcher,
// for a few seconds; the dispatched access units are then decoded.
#include "media/encode_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "core/pipeline.h"
#include "core/runtime_stats.h"
#include "media/audio_capture.h"
#include "media/frame_queue.h"
#include "platform/command_runner.h"
#include "platform/sim/sim_inputs.h"
#include "platform/vcu/vcu.h"
#include "platform/vcu/vcu_sim_control.h"
#include "unit/core/config_test_env.h"

namespace {

struct stream_setup {
    uint32_t codec;
    uint32_t profile;
    uint32_t width, height;
    AVCodecID decoder;
};

const stream_setup k_streams[2] = {
    {265, AL_PROFILE_HEVC_MAIN, 640, 360, AV_CODEC_ID_HEVC},
    {96, AL_PROFILE_AVC_HIGH, 320, 240, AV_CODEC_ID_H264},
};
constexpr int frame_rate = 30;
constexpr int gop = 15;
constexpr size_t wanted_pictures = 3 * frame_rate;

struct decoded_stream {
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0, height = 0;
    int frames = 0;
    int key_frames = 0;
};

// Decodes an Annex-B elementary stream file with FFmpeg.
decoded_stream decode_file(const std::string& path) {
    decoded_stream out;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return out;
    if (avformat_find_stream_info(format, nullptr) >= 0 && format->nb_streams == 1) {
        AVCodecParameters* par = format->streams[0]->codecpar;
        out.codec = par->codec_id;
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (ctx && avcodec_parameters_to_context(ctx, par) >= 0 && avcodec_open2(ctx, codec, nullptr) >= 0) {
            AVPacket* packet = av_packet_alloc();
            AVFrame* frame = av_frame_alloc();
            auto receive = [&] {
                while (avcodec_receive_frame(ctx, frame) >= 0) {
                    ++out.frames;
                    out.width = frame->width;
                    out.height = frame->height;
                    if (frame->key_frame) ++out.key_frames;
                }
            };
            while (av_read_frame(format, packet) >= 0) {
                avcodec_send_packet(ctx, packet);
                av_packet_unref(packet);
                receive();
            }
            avcodec_send_packet(ctx, nullptr);
            receive();
            av_frame_free(&frame);
            av_packet_free(&packet);
        }
        avcodec_free_context(&ctx);
    }
    avformat_close_input(&format);
    return out;
}

struct collected {
    std::mutex lock;
    std::vector<tuft::shared_buffer> frames[2];
    std::chrono::steady_clock::time_point first[2], last[2];
    size_t pictures(int s) {
        std::lock_guard<std::mutex> g(lock);
        return std::count_if(frames[s].begin(), frames[s].end(), [](const tuft::shared_buffer& f) { return f.key != 2; });
    }
};

}  // namespace

TEST(EncodePipeline, BothStreamsCaptureEncodeAndDispatchOnTheSimulatedBoard) {
    config_test_env env;
    scoped_recording_runner runner;  // the chain set-up's media-ctl and yavta lines
    group_config& group = config_group();
    group.hdmi_locked = 1;
    sim_inputs& inputs = sim_inputs::instance();
    sim_video_format hd;
    hd.plugged = true, hd.width = 1920, hd.height = 1080, hd.rate_num = frame_rate, hd.rate_den = 1;
    inputs.plug(sim_input::hdmi, hd);
    inputs.set_switch(0);
    for (int s = 0; s < 2; ++s) {
        stream_config& v = config_stream(s);
        v.venc_enable = 1;
        v.venc_input = 0;
        v.venc_codec = k_streams[s].codec;
        v.venc_profile = k_streams[s].profile;
        v.venc_fourcc = FOURCC_NV12;
        v.venc_width = k_streams[s].width;
        v.venc_height = k_streams[s].height;
        v.venc_framerate = frame_rate;
        v.venc_gop = gop;
        v.venc_bitrate = 1000;
        v.venc_crop_enable = 0;
    }

    collected got;
    set_dispatch_sink([&](const tuft::shared_buffer& f) {
        if (f.type == 50 || f.channel < 0 || f.channel > 1) return;
        std::lock_guard<std::mutex> g(got.lock);
        auto now = std::chrono::steady_clock::now();
        if (got.frames[f.channel].empty()) got.first[f.channel] = now;
        got.last[f.channel] = now;
        got.frames[f.channel].push_back(f);
    });
    // The media clock (every video timestamp) comes from the audio capture.
    start_dma_audio_obtainer();

    testing::internal::CaptureStdout();
    // A capture that waits more than a second for a picture (a starved
    // machine) asks for a new pass, as on the appliance: then a new pass
    // runs and only the last one is judged, at most three.
    for (int pass = 0; pass < 3; ++pass) {
        {
            std::lock_guard<std::mutex> g(got.lock);
            for (auto& f : got.frames) f.clear();
        }
        // As every pipeline pass: the timestamp smoothers start afresh.
        stats_reset();
        pipeline_running().store(true);
        std::thread pipeline([] { run_encode_pipeline(&pipeline_running()); });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((got.pictures(0) < wanted_pictures || got.pictures(1) < wanted_pictures) &&
               std::chrono::steady_clock::now() < deadline && pipeline_running().load())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const bool ended_by_itself = !pipeline_running().load();
        request_pipeline_restart();
        pipeline.join();
        if (!ended_by_itself) break;
    }
    set_dispatch_sink(frame_sink());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(vcu_sim::live_channels(), 0);
    group.hdmi_locked = 0;

    char dir_template[] = "/tmp/encode_pipeline_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string dir = dir_template;
    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE("stream " + std::to_string(s));
        const auto& frames = got.frames[s];
        size_t pictures = got.pictures(s);
        ASSERT_GE(pictures, wanted_pictures) << out;

        // At most one picture per frame interval of wall time: running ahead
        // of the input would be a fault. A loaded machine (the suite running
        // in parallel, other builds) may fall behind as far as it likes: the
        // capture then drops pictures, which is no fault of the program.
        double seconds = std::chrono::duration<double>(got.last[s] - got.first[s]).count();
        const double rate = pictures / seconds;
        EXPECT_LT(rate, frame_rate * 1.2);
        // Kept up with the input: within 10 % of its rate (the encoder
        // starts within a frame or two; a dropped picture every few frames
        // takes it below).
        const bool kept_up = rate > frame_rate * 0.9;

        // Key pictures every GOP, each right after its parameter-set frame;
        // timestamps increase at the frame interval.
        std::string path = dir + "/stream" + std::to_string(s) + (s == 0 ? ".h265" : ".h264");
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        int64_t previous = -1, first_pts = -1, last_pts = 0;
        std::vector<int64_t> steps;
        size_t index = 0, keys = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            const tuft::shared_buffer& fr = frames[i];
            EXPECT_EQ(fr.type, static_cast<int>(k_streams[s].codec));
            if (fr.key == 2) {
                // The run may end between a parameter-set frame and its picture.
                if (i + 1 == frames.size()) break;
                EXPECT_EQ(frames[i + 1].key, 1) << i;
                continue;
            }
            EXPECT_EQ(fr.key == 1, index % gop == 0) << index;
            if (fr.key == 1) {
                ++keys;
                EXPECT_TRUE(i > 0 && frames[i - 1].key == 2) << i;
            }
            EXPECT_GT(fr.pts, previous) << index;
            if (previous >= 0) steps.push_back(fr.pts - previous);
            previous = fr.pts;
            if (first_pts < 0) first_pts = fr.pts;
            last_pts = fr.pts;
            fwrite(fr.data(), 1, fr.size(), f);
            ++index;
        }
        fclose(f);
        // Before the frame rate is measured (500 pictures) each step is held
        // to 5..100 ms; the timestamps are the pictures' capture slots on the
        // media clock, so every step is a whole number of frame intervals,
        // however late a picture left its encoder (a slot the capture dropped
        // under load is a step of two). Within 1 ms: the mapping of the
        // capture clock onto the audio byte clock moves by at most 1 µs per
        // audio block (about 140 a second) while blocks come late.
        const double interval = 1000000.0 / frame_rate;
        for (int64_t step : steps) {
            double slots = static_cast<double>(step) / interval;
            EXPECT_GE(std::lround(slots), 1) << step;
            EXPECT_NEAR(slots * interval, static_cast<double>(std::lround(slots)) * interval, 1000.0) << step;
        }
        std::sort(steps.begin(), steps.end());
        EXPECT_GE(steps.front(), 5000);
        EXPECT_LE(steps.back(), 100000);
        // When nothing was dropped, over the run the timestamps follow real
        // time.
        double media_seconds = static_cast<double>(last_pts - first_pts) / 1e6;
        if (kept_up) {
            EXPECT_NEAR(media_seconds, seconds, 0.1 * seconds + 0.1);
        } else {
            printf("stream %d fell behind: %.1f pictures/s, %.2f s of timestamps in %.2f s\n", s,
                   rate, media_seconds, seconds);
        }

        decoded_stream d = decode_file(path);
        EXPECT_EQ(d.codec, k_streams[s].decoder);
        EXPECT_EQ(d.width, static_cast<int>(k_streams[s].width));
        EXPECT_EQ(d.height, static_cast<int>(k_streams[s].height));
        EXPECT_EQ(d.frames, static_cast<int>(pictures));
        EXPECT_EQ(d.key_frames, static_cast<int>(keys));
        unlink(path.c_str());
    }
    rmdir(dir.c_str());
    config_set_defaults();
}

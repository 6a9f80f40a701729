// Benchmark, not a test: run explicitly with
//   unit_tests --gtest_also_run_disabled_tests --gtest_filter='*flv_writer_benchmark*'
// CPU per video frame of the Enhanced FLV writer (H.265) beside FFmpeg's FLV
// muxer (H.264), both at 1280x720 and 4 Mbit/s, writing through the FLV
// splitter as the HTTP-FLV output does; the writer should need no more.
// Nothing is asserted about the times.
#include <gtest/gtest.h>
#include <stdio.h>
#include <time.h>

#include "outputs/enhanced_flv_muxer.h"
#include "outputs/ffmpeg_muxer.h"
#include "unit/outputs/output_test_env.h"

namespace {

double thread_cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

class flv_writer_benchmark : public output_test {};

struct run_result {
    double seconds = 0;
    long frames = 0;
    double bytes = 0;
};

template <typename Muxer>
run_result run(int codec, int rounds) {
    const auto& frames = test_video(codec, 4, 25, 1280, 720, 4000);
    run_result r;
    for (int round = 0; round < rounds; ++round) {
        muxer_config cfg = test_config(output_flv, codec);
        cfg.width = 1280;
        cfg.height = 720;
        cfg.audio_enabled = 0;
        cfg.video_header = frames[0].bytes;
        Muxer m;
        EXPECT_EQ(m.open(cfg), 0);
        const double start = thread_cpu_seconds();
        for (const auto& f : frames) {
            if (f.kind == frame_header) continue;
            m.write_video(f.bytes.data(), int(f.bytes.size()), f.kind, f.pts);
            ++r.frames;
            r.bytes += double(f.bytes.size());
        }
        r.seconds += thread_cpu_seconds() - start;
    }
    return r;
}

TEST_F(flv_writer_benchmark, DISABLED_enhanced_writer_vs_ffmpeg_flv_per_frame) {
    push_recording_enable(false);  // the splitter's units go nowhere
    constexpr int rounds = 100;
    const run_result ffmpeg = run<ffmpeg_muxer>(96, rounds);
    const run_result enhanced = run<enhanced_flv_muxer>(265, rounds);
    for (const auto& r : {std::make_pair("ffmpeg flv, h264", ffmpeg), std::make_pair("enhanced flv, h265", enhanced)})
        printf("%-20s %ld frames, %.1f KB/frame: %.2f us/frame, %.3f us/KB\n", r.first, r.second.frames,
               r.second.bytes / r.second.frames / 1000, 1e6 * r.second.seconds / r.second.frames,
               1e9 * r.second.seconds / r.second.bytes);
}

}  // namespace

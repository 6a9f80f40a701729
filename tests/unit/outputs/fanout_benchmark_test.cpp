// Benchmark, not a test: run explicitly with
//   unit_tests --gtest_also_run_disabled_tests --gtest_filter='*fanout_benchmark*'
// It prints the CPU time per video frame of the fan-out with the TS, FLV,
// fMP4 and RTP outputs of one stream on (1080p60, 8 Mbit/s H.264 and AAC),
// and of the ffmpeg tool muxing the same streams into the same outputs with
// its tee muxer. Nothing is asserted about the times.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include "outputs/frame_fanout.h"
#include "unit/outputs/output_test_env.h"

namespace {

double process_cpu_seconds() {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

double children_cpu_seconds() {
    struct rusage u;
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

class fanout_benchmark : public output_test {};

TEST_F(fanout_benchmark, DISABLED_fanout_versus_ffmpeg_tee) {
    const int seconds = 10, fps = 60;
    const auto& video = test_video(96, seconds, fps, 1920, 1080, 8000);
    const auto frames = interleave(video, test_audio(0, 48000, seconds));
    int video_frames = 0;
    for (const auto& f : video) video_frames += f.kind != 2;
    ASSERT_GT(video_frames, 0);

    push_recording_enable(false);
    auto& sc = config_stream(0);
    sc.venc_codec = 96;
    sc.venc_width = 1920;
    sc.venc_height = 1080;
    sc.venc_framerate = fps;
    sc.http_ts_enable = 1;
    sc.http_flv_enable = 1;
    sc.http_fmp4_enable = 1;
    sc.rtsp_enable = 1;
    muxer_manager::instance().start(0, 0);
    const double start = process_cpu_seconds();
    for (const auto& f : frames) {
        if (f.video)
            fanout_video_frame(0, 96, f.bytes.data(), int(f.bytes.size()), f.kind, f.pts);
        else
            fanout_aac_frame(0, f.bytes.data(), int(f.bytes.size()), f.pts);
    }
    auto& m = muxer_manager::instance();
    printf("open: ts %d flv %d rtp %d/%d fmp4 %d\n", m.slot(0, 0).is_open(), m.slot(0, 1).is_open(),
           m.slot(0, 4).is_open(), m.slot(0, 5).is_open(), m.slot(0, 8).is_open());
    muxer_manager::instance().stop(0, 0);
    const double ours = (process_cpu_seconds() - start) / video_frames;

    const std::string v = test_video_file(96, seconds, fps, 1920, 1080, 8000);
    const std::string a = test_audio_file(0, 48000, seconds);
    const std::string cmd =
        "ffmpeg -nostdin -v error -framerate " + std::to_string(fps) + " -f h264 -i '" + v + "' -f aac -i '" + a +
        "' -map 0:v -map 1:a -c copy -f tee "
        "'[f=mpegts]/dev/null|[f=flv]/dev/null|[f=mp4:movflags=frag_keyframe+empty_moov]/dev/null|"
        "[select=v:f=rtp:onfail=ignore]rtp://127.0.0.1:9|[select=a:f=rtp:onfail=ignore]rtp://127.0.0.1:11'";
    const double before = children_cpu_seconds();
    const int status = system(cmd.c_str());
    const double tool = (children_cpu_seconds() - before) / video_frames;
    printf("fan-out: %.1f us per video frame; ffmpeg tee: %.1f us per video frame (status %d); ratio %.2f\n",
           ours * 1e6, tool * 1e6, status, ours / tool);
}

}  // namespace

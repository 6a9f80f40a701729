// Benchmark, not a test: run explicitly with
//   unit_tests --gtest_also_run_disabled_tests --gtest_filter='*fanout_benchmark*'
// or through tools/bench/fanout_bench.sh (interleaved runs and the
// instruction counts). It prints the CPU time per video frame of the fan-out
// with the TS, FLV, fMP4 and RTP outputs of one stream on (1080p60,
// 8 Mbit/s H.264 and AAC), and of the ffmpeg tool muxing the same frames
// into the same four outputs: its tee run minus the same input into the null
// muxer, so start-up, reading and parsing are taken out; the RTP outputs
// write to /dev/null (ours send to nobody without a client). Medians of
// FANOUT_RUNS interleaved runs (default 5). With FANOUT_OURS_ONLY set only
// the fan-out runs, once (for callgrind); with FANOUT_FFMPEG_CALLGRIND set
// only ffmpeg's instruction count per video frame is taken (callgrind, tee
// run minus null run). Nothing is asserted about times.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>

#include "media/osd_devices.h"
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double child_cpu(const std::string& cmd) {
    const double before = children_cpu_seconds();
    const int status = system(cmd.c_str());
    if (status != 0) printf("status %d: %s\n", status, cmd.c_str());
    return children_cpu_seconds() - before;
}

class fanout_benchmark : public output_test {};

TEST_F(fanout_benchmark, DISABLED_fanout_versus_ffmpeg_muxing) {
    const int seconds = 10, fps = 60;
    const char* runs_text = getenv("FANOUT_RUNS");
    const bool ours_only = getenv("FANOUT_OURS_ONLY") != nullptr;
    const int runs = ours_only ? 1 : std::max(1, runs_text ? atoi(runs_text) : 5);
    // The program redraws the OSD with each main-stream picture: part of the fan-out's cost.
    set_main_picture_hook(osd_picture_refresh);
    struct unhook {
        ~unhook() { set_main_picture_hook(nullptr); }
    } unhook_at_end;
    const auto& video = test_video(96, seconds, fps, 1920, 1080, 8000);
    const auto frames = interleave(video, test_audio(0, 48000, seconds));
    int video_frames = 0;
    for (const auto& f : video) video_frames += f.kind != 2;
    ASSERT_GT(video_frames, 0);
    const std::string v = test_video_file(96, seconds, fps, 1920, 1080, 8000);
    const std::string a = test_audio_file(0, 48000, seconds);
    const std::string input = "ffmpeg -nostdin -v error -framerate " + std::to_string(fps) + " -f h264 -i '" + v +
                              "' -f aac -i '" + a + "' -map 0:v -map 1:a -c copy ";
    // The same outputs with the options ours use.
    const std::string tee = input +
        "-flush_packets 0 -f tee "
        "'[f=mpegts:flush_packets=0]/dev/null|[f=flv]/dev/null|"
        "[f=mp4:movflags=frag_keyframe+dash+delay_moov+skip_sidx+skip_trailer:frag_duration=1200000:"
        "frag_size=10485760:bsfs/a=aac_adtstoasc]/dev/null|"
        "[select=v:f=rtp:packetsize=1200]file\\:/dev/null|[select=a:f=rtp:packetsize=1200]file\\:/dev/null'";
    const std::string null = input + "-f null /dev/null";
    if (getenv("FANOUT_FFMPEG_CALLGRIND")) {
        const std::string out = dir_.file("callgrind.out");
        auto instructions = [&](const std::string& cmd) {
            unlink(out.c_str());
            if (system(("valgrind -q --tool=callgrind --callgrind-out-file=" + out + " " + cmd).c_str()) != 0) return 0.0;
            FILE* f = fopen(out.c_str(), "r");
            double total = 0;
            char line[512];
            while (f && fgets(line, sizeof line, f))
                if (!strncmp(line, "summary: ", 9) || !strncmp(line, "totals: ", 8)) total = atof(strchr(line, ' ') + 1);
            if (f) fclose(f);
            return total;
        };
        const double t = instructions(tee), n = instructions(null);
        printf("ffmpeg instructions per video frame: tee %.0f, null %.0f, muxing %.0f\n", t / video_frames,
               n / video_frames, (t - n) / video_frames);
        return;
    }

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
    std::vector<double> ours, tool, baseline, muxing;
    for (int run = 0; run < runs; ++run) {
        muxer_manager::instance().start(0, 0);
        const double start = process_cpu_seconds();
        for (const auto& f : frames) {
            if (f.video)
                fanout_video_frame(0, 96, f.bytes.data(), int(f.bytes.size()), f.kind, f.pts);
            else
                fanout_aac_frame(0, f.bytes.data(), int(f.bytes.size()), f.pts);
        }
        auto& m = muxer_manager::instance();
        if (run == 0)
            printf("open: ts %d flv %d rtp %d/%d fmp4 %d\n", m.slot(0, 0).is_open(), m.slot(0, 1).is_open(),
                   m.slot(0, 4).is_open(), m.slot(0, 5).is_open(), m.slot(0, 8).is_open());
        muxer_manager::instance().stop(0, 0);
        ours.push_back((process_cpu_seconds() - start) / video_frames * 1e6);
        if (ours_only) break;
        tool.push_back(child_cpu(tee) / video_frames * 1e6);
        baseline.push_back(child_cpu(null) / video_frames * 1e6);
        muxing.push_back(tool.back() - baseline.back());
    }
    printf("fan-out: %.1f us per video frame (median of %d)\n", median(ours), runs);
    if (ours_only) return;
    printf("ffmpeg: tee %.1f us, null muxer %.1f us, muxing %.1f us per video frame\n", median(tool),
           median(baseline), median(muxing));
    printf("ours / ffmpeg muxing = %.1f / %.1f = %.2f\n", median(ours), median(muxing),
           median(ours) / median(muxing));
}

}  // namespace

// The project's own transport-stream multiplexer against the FFmpeg
// transport-stream output (type 0) on the same frames: 1080p60 H.264 at
// 8 Mbit/s with AAC, delivered through ts_fanout. Reports CPU time per video
// frame and heap allocations per video frame. The media is made once with
// the ffmpeg tool into /tmp.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/config_records.h"
#include "outputs/aac_audio_config.h"
#include "outputs/ffmpeg_muxer.h"
#include "outputs/tsmux/es_file_frames.h"
#include "outputs/tsmux/native_ts_muxer.h"

// The glibc allocator under its internal names. The replacements below need them, because calling
// malloc from inside malloc would recurse without end.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_memalign(size_t alignment, size_t size);

namespace {
// Constant-initialized, so it is usable by allocations made before constructors run. Relaxed
// increments are enough, since only the total matters and no other data is ordered by it.
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// Replaces malloc for the whole program. The memory still comes from glibc, so the normal free
// releases it. Calls to calloc and realloc are not counted.
extern "C" void* malloc(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

// FFmpeg allocates through posix_memalign.
extern "C" int posix_memalign(void** out, size_t alignment, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    void* p = __libc_memalign(alignment, size);
    // posix_memalign returns its error code directly, and *out stays untouched on failure.
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}

namespace {

const std::vector<es_file_frame>& media() {
    static std::vector<es_file_frame> frames;
    // Frames are kept after the first success, so both benchmarks mux the same data. After a
    // failure the list stays empty, and the next call tries again.
    if (!frames.empty()) return frames;
    const std::string v = "/tmp/tsmux_bench_1080p60.h264", a = "/tmp/tsmux_bench.aac";
    // "test -s" skips the encoding when a non-empty file is already there, so later runs reuse the
    // same media.
    const std::string make =
        "test -s " + v + " || ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1920x1080:r=60 -t 4 -c:v libx264 "
        "-preset ultrafast -b:v 8M -maxrate 8M -bufsize 4M -g 60 -bf 0 -f h264 " + v + "; test -s " + a +
        " || ffmpeg -nostdin -v error -y -f lavfi -i sine=r=48000 -ac 2 -t 4 -c:a aac -f adts " + a;
    if (system(make.c_str()) != 0) return frames;
    config_set_defaults();  // the FFmpeg output takes its table identifiers from the settings
    std::vector<uint8_t> vb, ab;
    read_es_file(v, vb);
    read_es_file(a, ab);
    frames = es_interleave(es_video_frames(vb, false, 60), es_aac_frames(ab, 48000));
    return frames;
}

muxer_config bench_config(const std::vector<uint8_t>& header) {
    muxer_config c;
    c.enabled = 1;
    c.output_type = 0;
    c.video_codec = 96;
    c.width = 1920;
    c.height = 1080;
    c.frame_rate = 60;
    c.video_bitrate = 8000000;
    c.audio_enabled = 1;
    c.sample_rate = 48000;
    c.channels = 2;
    c.audio_bitrate = 128000;
    c.ts_write_size = 7 * 188;
    c.video_pid = 0x44;
    c.audio_pid = 0x45;
    c.video_header = header;
    // The two configuration bytes are made from the same sample rate and channel count as the
    // fields above.
    uint8_t cfg[2];
    aac_audio_config(0, 48000, 2, cfg);
    c.audio_config.assign(cfg, cfg + 2);
    return c;
}

// The measurement shared by both benchmarks; only the muxer that make() returns differs.
template <typename Make>
void run(benchmark::State& state, Make make) {
    const auto& frames = media();
    if (frames.empty()) {
        state.SkipWithError("no media (ffmpeg tool)");
        return;
    }
    uint64_t video_frames = 0, allocations = 0;
    for (auto _ : state) {
        // A new muxer for each iteration. Its creation, open and destruction count towards the
        // time, but allocations are counted only from after open until the last frame is written.
        std::unique_ptr<i_muxer> m = make();
        if (m->open(bench_config(frames[0].bytes)) != 0) {
            state.SkipWithError("open failed");
            return;
        }
        const uint64_t before = g_allocations.load();
        for (const es_file_frame& f : frames) {
            // Video entries of kind 2 are neither written nor counted as frames.
            if (f.video && f.kind == 2) continue;
            if (f.video) {
                if (m->write_video(f.bytes.data(), static_cast<int>(f.bytes.size()), f.kind, f.pts) != 0) {
                    state.SkipWithError("write failed");
                    return;
                }
                ++video_frames;
            } else {
                // Audio adds to the time and the allocations but not to the divisor, so the
                // per-video-frame figures include its share.
                m->write_audio(f.bytes.data(), static_cast<int>(f.bytes.size()), f.pts);
            }
        }
        allocations += g_allocations.load() - before;
    }
    // The rate is frames per CPU second, and inverting it gives time per frame: 240 frames in
    // 0.012 s are 20000 a second, so 50 us each.
    state.counters["us_per_video_frame"] =
        benchmark::Counter(static_cast<double>(video_frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocations_per_video_frame"] =
        static_cast<double>(allocations) / static_cast<double>(video_frames ? video_frames : 1);
}

void BM_NativeTsMuxer(benchmark::State& state) {
    run(state, [] { return std::unique_ptr<i_muxer>(new native_ts_muxer()); });
}
BENCHMARK(BM_NativeTsMuxer)->Unit(benchmark::kMillisecond);

void BM_FfmpegTsMuxer(benchmark::State& state) {
    run(state, [] { return std::unique_ptr<i_muxer>(new ffmpeg_muxer()); });
}
BENCHMARK(BM_FfmpegTsMuxer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

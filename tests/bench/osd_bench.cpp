// OSD costs on the main thread and in the simulated capture: the once-a-
// second clock redraw (font loaded per call), the per-frame check when
// nothing changed, and three large areas blended into 1080p pictures (a
// 60-frame/s capture has 16.7 ms per frame).
// Run from any directory: it links DejaVu Sans as font.ttf in a temporary one.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/config_records.h"
#include "media/osd_devices.h"
#include "media/osd_overlay.h"
#include "platform/sim/sim_osd.h"
#include "platform/vcu/al_pixmap.h"

namespace {

int64_t g_second = 1700000000;
int64_t bench_seconds() { return g_second; }

void setup_overlay() {
    static bool done = false;
    if (done) return;
    done = true;
    char dir[] = "/tmp/osd_bench_XXXXXX";
    if (!mkdtemp(dir) || symlink("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", (std::string(dir) + "/font.ttf").c_str()) != 0 ||
        chdir(dir) != 0)
        perror("osd_bench set-up");
    config_set_defaults();
    stream_config& s = config_stream(0);
    s.venc_width = 1920;
    s.venc_height = 1080;
    osd_config& clock = s.osd[0];
    clock.enable = 1;
    clock.type = 11;
    clock.font_size = 36;
    clock.bcolor = 0;
    osd_config& text = s.osd[1];
    text.enable = 1;
    text.type = 0;
    text.y = 200;
    text.txt.assign("Studio 1 - live");
    osd_overlay::instance().set_seconds_source(bench_seconds);
    osd_reopen_devices(true);
    osd_init_static_areas();
}

void BM_PerFrameCheckNothingChanged(benchmark::State& state) {
    setup_overlay();
    for (auto _ : state) {
        osd_init_static_areas();
        osd_refresh_clock();
    }
}
BENCHMARK(BM_PerFrameCheckNothingChanged);

void BM_ClockRedraw(benchmark::State& state) {
    setup_overlay();
    for (auto _ : state) {
        ++g_second;
        osd_refresh_clock();
    }
}
BENCHMARK(BM_ClockRedraw)->Unit(benchmark::kMicrosecond);

// Three areas of 1920 x 200 (semi-transparent text-like pixels) over 1080p.
void BM_BlendThreeAreas1080p(benchmark::State& state) {
    const TFourCC fourcc = state.range(0) == 0 ? FOURCC_NV12 : FOURCC_XV20;
    const int depth = AL_GetBitDepth(fourcc);
    sim_picture_layout p;
    p.fourcc = fourcc;
    p.width = 1920;
    p.height = 1080;
    p.pitch = AL_GetRasterLineBytes(1920, static_cast<uint8_t>(depth));
    p.chroma_offset = static_cast<size_t>(p.pitch) * 1088;
    std::vector<uint8_t> picture(p.chroma_offset * 2, 100);
    const uint32_t area_bytes = 1920 * 4 * 200;
    std::vector<uint8_t> memory(80 + 3 * area_bytes);
    for (size_t i = 80; i < memory.size(); i += 4) {
        memory[i] = 230;
        memory[i + 1] = 200;
        memory[i + 2] = 20;
        memory[i + 3] = (i / 4) % 3 ? 255 : 90;
    }
    sim_osd_table t;
    t.committed = true;
    for (int k = 0; k < 3; ++k)
        t.areas[k] = sim_osd_area{1, 200, 0, static_cast<uint16_t>(100 + 300 * k), 1920, 7680, 200, area_bytes,
                                  80u + static_cast<uint64_t>(k) * area_bytes};
    for (auto _ : state) {
        sim_osd_blend(t, memory.data(), memory.size(), p, picture.data());
        benchmark::DoNotOptimize(picture.data());
    }
    state.SetLabel(AL_FourCCName(fourcc));
}
BENCHMARK(BM_BlendThreeAreas1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

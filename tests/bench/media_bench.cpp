// Throughput of the simulated capture path: the test picture (bars and busy)
// in every capture format and the 10-bit packing, at 1920x1080 and 3840x2160.
// Real time at 1080p60 needs 60 pictures a second per chain.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/sim/test_pattern.h"
#include "platform/vcu/al_pixmap.h"

namespace {

// Three benchmarks that allocate their pictures before the timed loop, so that only pixel work is
// measured. render draws successive test pictures into one frame buffer, while pack10 and unpack10
// convert a whole 4:2:2 picture row by row between 16-bit samples and packed words. The first
// argument of render is an index into this table, so its order and length must match the argument
// lists at the registration.
const TFourCC k_formats[] = {FOURCC_Y800, FOURCC_XV10, FOURCC_NV12, FOURCC_XV15, FOURCC_NV16, FOURCC_XV20};

void render(benchmark::State& state) {
    TFourCC fourcc = k_formats[state.range(0)];
    int w = static_cast<int>(state.range(1)), h = static_cast<int>(state.range(2));
    int pitch = AL_GetMinPitch(w, AL_GetBitDepth(fourcc), AL_FB_RASTER, AL_ENC_BURST_ALIGNMENT);
    size_t size = static_cast<size_t>(AL_GetPictureSize(fourcc, pitch, h));
    test_pattern p;
    // Pitch and size come from the same library helpers as the format, and a refused combination
    // is reported as skipped before any frame is allocated.
    if (!p.configure(fourcc, w, h, pitch, size)) {
        state.SkipWithError("configure");
        return;
    }
    std::vector<uint8_t> frame(size);
    uint64_t n = 0;
    for (auto _ : state) {
        // The second field is true for pictures 0, 60, 120 and so on, so its cost is averaged over
        // 60 pictures.
        p.render(test_pattern_frame{n, n % 60 == 0, 0, state.range(3) != 0}, frame.data());
        benchmark::DoNotOptimize(frame.data());
        ++n;
    }
    state.SetLabel(std::string(AL_FourCCName(fourcc)) + (state.range(3) ? " busy" : " bars"));
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void pack10(benchmark::State& state) {
    int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    // One 4:2:2 picture: luma and interleaved chroma of the same size.
    std::vector<uint16_t> samples(static_cast<size_t>(w) * h * 2);
    // The mask keeps each sample within 10 bits, 0 to 1023.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(i & 0x3ff);
    // Three 10-bit samples share a 32-bit word, and a partly filled last word counts in full: 1920
    // samples need 640 words, 1921 would need 641.
    int words_per_line = (w + 2) / 3;
    std::vector<uint32_t> packed(static_cast<size_t>(words_per_line) * h * 2);
    for (auto _ : state) {
        // Twice the height, as chroma has as many rows as luma: 2160 rows for 1080p.
        for (int r = 0; r < 2 * h; ++r)
            AL_Pack10(samples.data() + static_cast<size_t>(r) * w, w, packed.data() + static_cast<size_t>(r) * words_per_line);
        benchmark::DoNotOptimize(packed.data());
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void unpack10(benchmark::State& state) {
    int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    int words_per_line = (w + 2) / 3;
    // The mask leaves the two top bits clear, since three samples fill only 30 of the 32.
    std::vector<uint32_t> packed(static_cast<size_t>(words_per_line) * h * 2, 0x12345678u & 0x3fffffffu);
    std::vector<uint16_t> samples(static_cast<size_t>(w) * h * 2);
    for (auto _ : state) {
        for (int r = 0; r < 2 * h; ++r)
            AL_Unpack10(packed.data() + static_cast<size_t>(r) * words_per_line, w, samples.data() + static_cast<size_t>(r) * w);
        benchmark::DoNotOptimize(samples.data());
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// Each product gives 6 formats times bars and busy, 12 runs per picture size.
BENCHMARK(render)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1920}, {1080}, {0, 1}})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {3840}, {2160}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(pack10)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK(unpack10)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

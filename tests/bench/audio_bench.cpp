// The main thread's audio work: one PCM block of one source (341 sample
// words, what a DMA transfer brings per source with three sources running)
// through an encoder slot, per codec with the stream's preprocessing off and
// on, and the heaviest set-up (AC3 with its companion AAC and G.711 on both
// streams). Counters: allocations per block (malloc and friends, libraries
// included), the longest single block, and seconds of audio encoded per
// second of CPU (its inverse is the main thread's share per audio second).
#include <benchmark/benchmark.h>
#include <errno.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/config_records.h"
#include "media/audio_encoder.h"
#include "media/audio_encoder_table.h"
#include "media/audio_encoders.h"
#include "media/audio_output.h"
#include "media/frame_queue.h"
#include "media/g711.h"

// Allocation counter: the program's and the libraries' mallocs all pass
// here (not in sanitizer builds, whose runtime owns malloc).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {
std::atomic<long> g_allocations{0};
}
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
void* malloc(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
    void* p = memalign(a, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
void free(void* p) { __libc_free(p); }
}
long allocations() { return g_allocations.load(std::memory_order_relaxed); }
#else
long allocations() { return 0; }
#endif

namespace {

constexpr int block_words = 341;

// Ten seconds of the simulated HDMI source (700 Hz with a beep), cut into blocks.
const std::vector<std::vector<uint8_t>>& blocks() {
    static const auto all = [] {
        std::vector<std::vector<uint8_t>> b;
        for (int first = 0; first + block_words <= 480000; first += block_words) {
            std::vector<uint8_t> pcm(block_words * 4);
            for (int i = 0; i < block_words; ++i) {
                const int k = (first + i) % 48000;
                const double f = k < 4800 ? 2000 : 700;
                const int16_t v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * f * k / 48000));
                memcpy(&pcm[i * 4], &v, 2);
                memcpy(&pcm[i * 4 + 2], &v, 2);
            }
            b.push_back(std::move(pcm));
        }
        return b;
    }();
    return all;
}

void set_preprocessing(bool on) {
    for (int s = 0; s < 2; ++s) {
        stream_config& c = config_stream(s);
        c.denoise_enable = on;
        c.denoise_db = 15;
        c.agc_enable = 0;
        c.digital_vol = on ? 10 : 0;
    }
    config_group().ai_samplerate = 48000;
}

// Runs `one(block, pts)` per iteration and sets the counters.
template <typename F>
void measure(benchmark::State& state, F one) {
    const auto& all = blocks();
    size_t n = 0;
    int64_t pts = 0;
    // Warm-up: codec delays and preprocessing states settle.
    for (int i = 0; i < 300; ++i, pts += 7104) one(all[n++ % all.size()], pts);
    double longest = 0;
    const long before = allocations();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        one(all[n++ % all.size()], pts);
        longest = std::max(longest, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        pts += 7104;
    }
    const long made = allocations() - before;
    state.counters["allocs_per_block"] = static_cast<double>(made) / static_cast<double>(state.iterations());
    state.counters["longest_block_us"] = longest;
    state.counters["audio_s_per_cpu_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * block_words / 48000.0, benchmark::Counter::kIsRate);
}

void one_codec(benchmark::State& state) {
    const auto selector = static_cast<uint32_t>(state.range(0));
    set_preprocessing(state.range(1) != 0);
    g711_init();
    set_encoded_audio_sink([](audio_codec, int, const uint8_t* b, int, int64_t, int) { benchmark::DoNotOptimize(b); });
    const uint32_t rate = selector == audio_selector_alaw ? 8000 : 48000;
    const uint32_t bit_rate = selector == audio_selector_aac_2048 ? 48000 : selector == 2 ? 32000 : 128000;
    audio_encoder slot;
    slot.open(0, 48000, rate, bit_rate, selector);
    if (!slot.codec_open(selector)) {
        state.SkipWithError("codec did not open");
        return;
    }
    measure(state, [&](const std::vector<uint8_t>& b, int64_t pts) {
        slot.encode(b.data(), static_cast<int>(b.size()), pts);
    });
    slot.reset();
    set_encoded_audio_sink({});
}

// AC3 + companion AAC + G.711 on both streams, all on HDMI audio.
void heaviest(benchmark::State& state) {
    set_preprocessing(state.range(0) != 0);
    g711_init();
    set_encoded_audio_sink([](audio_codec, int, const uint8_t* b, int, int64_t, int) { benchmark::DoNotOptimize(b); });
    for (int s = 0; s < 2; ++s) {
        stream_config& c = config_stream(s);
        c.aenc_input = 10;
        c.aenc_codec = audio_selector_ac3;
        c.aenc_bitrate = 192000;
        c.aenc_samplerate = 48000;
        c.rtsp_g711 = 1;
        c.rtsp_g711_8k = 1;
    }
    reset_audio_encoders();
    open_audio_encoders();
    // The capture thread's copies are made beforehand: only the encoders count.
    const auto& all = blocks();
    std::vector<tuft::shared_buffer> frames(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        frames[i].assign(all[i].data(), all[i].size());
        frames[i].channel = 3;
        frames[i].type = frame_type_audio;
    }
    measure(state, [&](const std::vector<uint8_t>& b, int64_t pts) {
        tuft::shared_buffer& frame = frames[static_cast<size_t>(&b - all.data())];
        frame.pts = pts;
        encode_audio_frame(frame);
    });
    reset_audio_encoders();
    set_encoded_audio_sink({});
}

void codec_args(benchmark::internal::Benchmark* b) {
    for (int selector : {0, 1, 2, 4, 6, 7, 8, 10})
        for (int pre : {0, 1}) b->Args({selector, pre});
    b->ArgNames({"selector", "preprocessing"});
}

}  // namespace

BENCHMARK(one_codec)->Apply(codec_args);
BENCHMARK(heaviest)->Arg(0)->Arg(1)->ArgName("preprocessing");
BENCHMARK_MAIN();

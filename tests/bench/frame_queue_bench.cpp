// Encoded pictures through the extraction and the frame queue: stream buffer
// sections (wrapping, with filler) joined into one access unit, the
// parameter-set frame of key pictures, queued and dispatched. Reports
// pictures per second and heap allocations per picture (each picture's bytes
// should be one allocation, copied once).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "core/runtime_stats.h"
#include "media/frame_extraction.h"
#include "media/frame_queue.h"
#include "platform/vcu/vcu.h"

extern "C" void* __libc_malloc(size_t size);

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// Counts every heap allocation of the process (operator new comes here too).
extern "C" void* malloc(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

namespace {

std::vector<uint8_t> nal(int header, size_t payload, bool h265) {
    std::vector<uint8_t> b = {0, 0, 0, 1, static_cast<uint8_t>(h265 ? header << 1 : header)};
    if (h265) b.push_back(1);
    for (size_t i = 0; i < payload; ++i) b.push_back(static_cast<uint8_t>(0x40 + (i % 61)));
    return b;
}

// One picture in a ring of `ring` bytes starting near its end, so that it
// wraps, followed by a filler section of `filler` bytes.
struct picture_buffer {
    picture_buffer(bool key, bool h265, size_t slice_bytes, size_t filler, uint32_t ring) {
        allocator = AL_DmaAlloc_Create("/dev/allegroIP");
        buffer = AL_Buffer_Create_And_Allocate(allocator, ring, nullptr);
        meta = AL_StreamMetaData_Create(16);
        AL_Buffer_AddMetaData(buffer, &meta->tMeta);
        uint8_t* data = AL_Buffer_GetData(buffer);
        std::vector<std::vector<uint8_t>> nals;
        if (key) {
            if (h265) nals.push_back(nal(32, 20, true));
            nals.push_back(nal(h265 ? 33 : 0x67, 30, h265));
            nals.push_back(nal(h265 ? 34 : 0x68, 8, h265));
        }
        nals.push_back(nal(h265 ? (key ? 20 : 1) : (key ? 0x65 : 0x41), slice_bytes, h265));
        uint32_t pos = ring - static_cast<uint32_t>(slice_bytes / 2);
        for (const auto& n : nals) {
            for (size_t i = 0; i < n.size(); ++i) data[(pos + i) % ring] = n[i];
            AL_StreamMetaData_AddSection(meta, pos % ring, static_cast<uint32_t>(n.size()), 0);
            pos = static_cast<uint32_t>((pos + n.size()) % ring);
        }
        if (filler) {
            for (size_t i = 0; i < filler; ++i) data[(pos + i) % ring] = 0;
            data[(pos + 3) % ring] = 1;
            data[(pos + 4) % ring] = 0x0c;
            data[(pos + 5) % ring] = 0xff;
            data[(pos + filler - 1) % ring] = 0x80;
            AL_StreamMetaData_AddSection(meta, pos % ring, static_cast<uint32_t>(filler), AL_SECTION_FILLER_FLAG);
        }
    }
    ~picture_buffer() {
        AL_Buffer_Unref(buffer);
        AL_Allocator_Destroy(allocator);
    }
    AL_TAllocator* allocator;
    AL_TBuffer* buffer;
    AL_TStreamMetaData* meta;
};

// Arguments: key picture (0/1), H.265 (0/1), slice bytes, filler bytes.
void extract_and_dispatch(benchmark::State& state) {
    bool key = state.range(0) != 0, h265 = state.range(1) != 0;
    size_t slice = static_cast<size_t>(state.range(2)), filler = static_cast<size_t>(state.range(3));
    picture_buffer picture(key, h265, slice, filler, 4 * 1024 * 1024);
    frame_queue queue;
    tuft::shared_buffer out;
    int codec = h265 ? 265 : 96;
    int type = key ? AL_SLICE_I : AL_SLICE_P;
    uint64_t bytes = 0, frames = 0;
    uint64_t allocations_before = g_allocations.load();
    for (auto _ : state) {
        queue_encoded_stream(0, codec, type, picture.buffer, queue);
        while (queue.pop(out, std::chrono::microseconds(0))) {
            bytes += out.size();
            ++frames;
            benchmark::DoNotOptimize(out.data());
            queue.done(out);
        }
    }
    uint64_t allocations = g_allocations.load() - allocations_before;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["pictures/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["frames/picture"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
    state.counters["allocs/picture"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

}  // namespace

// P pictures of 8 KB and 60 KB, key pictures of 200 KB; CBR filler of 20 KB.
BENCHMARK(extract_and_dispatch)
    ->Args({0, 1, 8 * 1024, 0})
    ->Args({0, 1, 60 * 1024, 0})
    ->Args({0, 0, 60 * 1024, 20 * 1024})
    ->Args({1, 1, 200 * 1024, 0})
    ->Args({1, 0, 200 * 1024, 20 * 1024});

BENCHMARK_MAIN();

// Benchmark, not a test: run explicitly with
//   unit_tests --gtest_also_run_disabled_tests --gtest_filter='*splitter_benchmark*'
// CPU per video frame (1080p60 at 8 Mbit/s: 16.7 KB) of the FLV tag splitter
// and the fMP4 fragmenter, fed in the FFmpeg output's 8 KiB writes, and of
// the fragmenter passing over bytes that hold no box it can place. Nothing
// is asserted about the times.
#include <gtest/gtest.h>
#include <stdio.h>
#include <time.h>

#include <vector>

#include "outputs/flv_tag_splitter.h"
#include "outputs/fmp4_fragmenter.h"

namespace {

double cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

constexpr size_t frame_bytes = 8000000 / 8 / 60;
constexpr size_t write_size = 8192;
constexpr int frames = 20000;

void put24(std::vector<uint8_t>& v, size_t at, size_t n) {
    v[at] = uint8_t(n >> 16);
    v[at + 1] = uint8_t(n >> 8);
    v[at + 2] = uint8_t(n);
}
void put32(std::vector<uint8_t>& v, size_t at, size_t n) {
    v[at] = uint8_t(n >> 24);
    put24(v, at + 1, n);
}

// Feeds `bytes` in 8 KiB writes `rounds` times; CPU seconds.
template <typename Writer>
double feed(Writer& w, const std::vector<uint8_t>& bytes, int rounds) {
    const double start = cpu_seconds();
    for (int r = 0; r < rounds; ++r)
        for (size_t at = 0; at < bytes.size(); at += write_size)
            w.write(bytes.data() + at, int(std::min(write_size, bytes.size() - at)));
    return cpu_seconds() - start;
}

TEST(splitter_benchmark, DISABLED_flv_and_fmp4_per_frame) {
    uint64_t sink = 0;
    // FLV: one video tag per frame (11-byte header, data, PreviousTagSize).
    std::vector<uint8_t> tags;
    for (int i = 0; i < 60; ++i) {
        std::vector<uint8_t> t(11 + frame_bytes + 4, 0x41);
        t[0] = 9;
        put24(t, 1, frame_bytes);
        t[11] = i == 0 ? 0x17 : 0x27;
        t[12] = 1;
        tags.insert(tags.end(), t.begin(), t.end());
    }
    flv_tag_splitter flv([&](const uint8_t* b, int n, int) { sink += b[n - 1]; });
    const std::vector<uint8_t> file_header = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
    flv.write(file_header.data(), int(file_header.size()));
    const double flv_cpu = feed(flv, tags, frames / 60);

    // fMP4: one fragment (moof and mdat) per 72 frames (1.2 s).
    std::vector<uint8_t> init(64, 0);
    put32(init, 0, 24);
    memcpy(&init[4], "ftyp", 4);
    put32(init, 24, 40);
    memcpy(&init[28], "moov", 4);
    std::vector<uint8_t> fragment(200 + 8 + 72 * frame_bytes, 0x41);
    put32(fragment, 0, 200);
    memcpy(&fragment[4], "moof", 4);
    put32(fragment, 200, fragment.size() - 200);
    memcpy(&fragment[204], "mdat", 4);
    fmp4_fragmenter fmp4([&](const uint8_t* b, int n, int) { sink += b[n - 1]; });
    fmp4.write(init.data(), int(init.size()));
    const double fmp4_cpu = feed(fmp4, fragment, frames / 72);

    // Out of step: bytes with no moof at all, 120 frames' worth at a time.
    std::vector<uint8_t> junk(120 * frame_bytes, 0x41);
    const double junk_cpu = feed(fmp4, junk, frames / 120);
    printf("per video frame: FLV splitter %.2f us, fMP4 fragmenter %.2f us, fMP4 out of step %.2f us (%llu)\n",
           flv_cpu / frames * 1e6, fmp4_cpu / frames * 1e6, junk_cpu / frames * 1e6,
           static_cast<unsigned long long>(sink));
}

}  // namespace

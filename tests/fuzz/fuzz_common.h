// Shared pieces of the H.264 library's fuzz targets.
#pragma once
#include <stdio.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "h264bs/bit_stream.h"
#include "h264bs/nal_unit.h"

// Dump lines and the SEI module's lines go nowhere.
inline void fuzz_quiet() {
    static bool done = false;
    if (done) return;
    done = true;
    static FILE* null = fopen("/dev/null", "w");
    h264_debug_stream = null;
    if (!freopen("/dev/null", "w", stdout)) abort();
}

// Calls `each(unit, size)` for every unit of an Annex B byte string.
template <class F>
void fuzz_units(const uint8_t* data, size_t size, F each) {
    if (size > (1u << 24)) return;
    const int n = static_cast<int>(size);
    int pos = 0;
    while (pos < n) {
        int s = 0, e = 0;
        if (find_start_code(data + pos, n - pos, &s, &e) == 0) break;
        each(data + pos + s, e - s);
        pos += e;
    }
}

// A heap copy of exactly the unit's size, so ASan sees any read past it.
inline std::vector<uint8_t> exact_copy(const uint8_t* p, int n) { return std::vector<uint8_t>(p, p + n); }

// Stops the run on a broken property.
#define FUZZ_CHECK(cond)                                                      \
    do {                                                                      \
        if (!(cond)) {                                                        \
            fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            abort();                                                          \
        }                                                                     \
    } while (0)

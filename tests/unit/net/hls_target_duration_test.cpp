/*
 * Checks the HLS target duration in whole seconds: the cut interval plus one, or the longest
 * listed segment rounded up where that is greater.
 */
#include <gtest/gtest.h>

#include "net/hls_target_duration.h"

namespace {

std::deque<tuft::shared_buffer> segments(std::initializer_list<uint32_t> durations_us) {
    std::deque<tuft::shared_buffer> out;
    for (uint32_t us : durations_us) {
        tuft::shared_buffer b;
        // The duration sits in word 4 in microseconds. The cast keeps all 32 bits, so 4000000000
        // is stored as a negative number and gives 4000 s only if it is read back as unsigned.
        b.word(4) = static_cast<int32_t>(us);
        out.push_back(b);
    }
    return out;
}

}  // namespace

TEST(HlsTargetDuration, CutIntervalPlusOneUnlessASegmentIsLonger) {
    const struct {
        const char* what;
        uint64_t splitter;
        std::deque<tuft::shared_buffer> listed;
        uint64_t target;
    } rows[] = {
        {"no segment", 10, segments({}), 11},
        {"segments within the interval", 10, segments({10000000, 10400000, 9000000}), 11},
        {"exactly interval + 1", 10, segments({11000000}), 11},
        {"a microsecond more rounds up", 10, segments({11000001}), 12},
        {"the longest one counts", 2, segments({2000000, 4200000, 3100000}), 5},
        {"32-bit durations are unsigned", 1, segments({4000000000u}), 4000},
    };
    for (const auto& r : rows) EXPECT_EQ(hls_target_duration(r.splitter, r.listed), r.target) << r.what;
}

/*
 * Starts at the interval plus one and raises it to the longest segment: interval 5 and a segment
 * of 6200000 us give 7.
 */
#include "net/hls_target_duration.h"

uint64_t hls_target_duration(uint64_t splitter_seconds, const std::deque<tuft::shared_buffer>& segments) {
    constexpr uint64_t us_per_second = 1000000;
    uint64_t target = splitter_seconds + 1;
    for (const auto& s : segments) {
        const uint64_t us = static_cast<uint32_t>(s.word(4));
        const uint64_t whole = (us + us_per_second - 1) / us_per_second;
        if (whole > target) target = whole;
    }
    return target;
}

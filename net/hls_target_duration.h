// The target duration of an HLS playlist.
#pragma once
#include <cstdint>
#include <deque>

#include "core/buffer.h"

// Seconds for "#EXT-X-TARGETDURATION": the cut interval plus one, or the
// longest of the segments (duration in microseconds in word 4) rounded up
// to whole seconds when that is more. A cut waits for a key picture, so a
// long GOP or a busy encoder makes a segment outlast the interval, and
// players may refuse a playlist whose segments exceed its target.
uint64_t hls_target_duration(uint64_t splitter_seconds, const std::deque<tuft::shared_buffer>& segments);

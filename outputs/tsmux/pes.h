// PES packetizer of the transport-stream multiplexer.
#pragma once
#include <cstdint>

#include "outputs/tsmux/block.h"
#include "outputs/tsmux/es_format.h"

constexpr int k_pes_max_payload = 65500;
constexpr int k_stream_id_extended_dirac = 0xfd60;

// Turns one frame (pts, dts, duration in microseconds; flag 0x2 for a key
// picture) into a chain of PES packets of at most `max_payload` bytes (0:
// 65500), only the first with timestamps; the packets share the frame's
// duration. Takes the frame block; null when memory cannot be had (the frame
// is then dropped). `header_length` and `max_payload` must not be negative.
ts_block* es_to_pes(ts_block* frame, const es_format& format, int stream_id, bool mpeg2, bool data_alignment,
                    int header_length, int max_payload);

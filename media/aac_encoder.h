// The AAC encoder of one slot on libaacenc: the 248-byte configuration
// record and the working memory it codes in.
#pragma once
#include <cstdint>

#include "core/buffer.h"
#include "platform/aac/aacenc.h"

// The library hands out the audio of a frame three frames after it took
// that frame in (its own look-ahead and the codec's priming).
constexpr int aac_delay_frames = 3;

struct aac_encoder {
    // Sets the record up for stereo ADTS at `sample_rate` in `mode` (0, 1
    // or 3) and opens the library on it; every open starts afresh. 0, or -1
    // after printing the failure and "aac encoder open failed".
    int open(uint32_t sample_rate, uint32_t bit_rate, int mode);
    // Codes one frame of sample words (aacenc_frame_samples(mode) of them)
    // into `out`, which has `room` bytes; returns the frame's length (0 when
    // none), never more than `room`.
    int encode(const void* frame, uint8_t* out, int room);

    aacenc_config config{};
    tuft::shared_buffer memory;
    bool opened = false;
};

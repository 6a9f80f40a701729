// The layout of a picture in the capture pool, as the encoder reads it:
// pitch and plane offsets per FourCC and size, from the VCU control
// software's minimum pitch and plane sizes. The pool, the no-signal file's
// 10-bit rows and the no-signal loader all take it from here.
#pragma once
#include <cstdint>

struct picture_layout {
    int width = 0, height = 0;
    int bit_depth = 10;
    int chroma_mode = 2;        // AL_EChromaMode: 0 4:0:0, 1 4:2:0, 2 4:2:2
    int luma_pitch = 0;         // bytes a luma row takes
    int chroma_pitch = 0;       // bytes a chroma row takes (0 without chroma)
    int chroma_rows = 0;        // rows of the chroma plane
    int chroma_offset = 0;      // where the chroma plane starts
    int size = 0;               // bytes of the whole picture buffer
};

// A FourCC the encoder does not know is laid out as 4:2:2 10-bit.
picture_layout pool_picture_layout(uint32_t fourcc, int width, int height);

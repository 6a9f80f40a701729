// Writes one coded picture into a stream buffer as sections (stand-in
// encoder; not part of the VCU interface).
#pragma once
#include <cstdint>

#include "platform/vcu/al_buffer.h"
#include "platform/vcu/codec_engine.h"

namespace vcu_sim {

struct stream_layout {
    AL_ECodec codec = AL_CODEC_HEVC;
    // Start the picture at a moving offset so that sections wrap.
    bool rotate = false;
    // Pad the picture with one filler-data section to this many bytes (0: none).
    uint32_t pad_to = 0;
};

// Offset in a ring of `size` bytes where picture `index` of `total` bytes
// starts: 0, or (when rotating) positions that make the picture run over the
// end in the middle of a section or exactly at a section boundary.
uint32_t stream_start_offset(uint64_t index, uint32_t size, uint32_t total, uint32_t first_section);

// Fills the stream metadata (sections), the picture metadata and, when the
// buffer has one, the rate-control metadata. False when the picture does not
// fit (nothing is written then) or the buffer has no stream metadata room.
bool write_coded_picture(AL_TBuffer* stream, const coded_picture& pic, uint64_t index, const stream_layout& layout);

}  // namespace vcu_sim

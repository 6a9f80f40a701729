// Appending to the rings of the HTTP stream buffers.
#pragma once
#include <cstdint>

#include "core/circular_buffer.h"

// Appends the bytes, doubling the ring as often as they need; false (and the
// bytes dropped) only when the ring cannot grow.
inline bool ring_append(circular_buffer& ring, const uint8_t* bytes, uint64_t length) {
    while (ring.write(bytes, length) != 0) {
        const uint64_t before = ring.capacity();
        ring.double_buffer();
        if (ring.capacity() == before) return false;
    }
    return true;
}

/*
 * Grows and fills the heap block behind a shared_buffer. assign and append ask reserve for room
 * and then test capacity, because reserve reports a failure only by leaving capacity as it was.
 * length moves after the copy, so a refused call leaves the old content readable.
 */
#include "core/buffer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace tuft {

buffer::~buffer() { free(data); }

void buffer::reserve(uint64_t n) {
    if (capacity >= n) return;
    uint8_t* fresh = static_cast<uint8_t*>(malloc(n));
    if (!fresh) {
        puts("buffer::reserve malloc return 0");
        return;
    }
    uint64_t keep = length < n ? length : n;
    if (keep && data) memcpy(fresh, data, keep);
    free(data);
    data = fresh;
    capacity = n;
}

bool buffer::assign(const void* bytes, uint64_t n) {
    reserve(n);
    if (capacity < n) return false;
    if (n) memcpy(data, bytes, n);
    length = n;
    return true;
}

bool buffer::append(const void* bytes, uint64_t n) {
    uint64_t total = length + n;
    // An unsigned sum that wrapped comes out below length, so it is refused before reserve sees a
    // small total.
    if (total < length) return false;
    reserve(total);
    if (capacity < total) return false;
    if (n) memcpy(data + length, bytes, n);
    length = total;
    return true;
}

shared_buffer::shared_buffer() : buf(std::make_shared<tuft::buffer>()) {}

int32_t& shared_buffer::word(int position) {
    switch (position) {
        case 1: return channel;
        case 2: return type;
        case 3: return key;
        // Word 4 is reserved[0] and word 11 is reserved[7].
        default: return reserved[position - 4];
    }
}

int32_t shared_buffer::word(int position) const {
    return const_cast<shared_buffer*>(this)->word(position);
}

}  // namespace tuft

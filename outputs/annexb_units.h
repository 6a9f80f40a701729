// Walks the NAL units of an Annex B byte stream.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

// The next NAL unit at or after `*at` (the bytes after a 00 00 01 start
// code, up to the next start code, without the zero bytes in front of it);
// `*at` moves past it. False when no unit is left.
inline bool next_annexb_unit(const uint8_t* bytes, size_t length, size_t* at, const uint8_t** unit,
                             size_t* unit_length) {
    // The 01 of a start code, found with memchr: compressed data holds few of them.
    auto start_code_end = [&](size_t from) -> size_t {
        while (from + 3 <= length) {
            const void* one = memchr(bytes + from + 2, 1, length - from - 2);
            if (!one) return length;
            const size_t i = static_cast<size_t>(static_cast<const uint8_t*>(one) - bytes);
            if (bytes[i - 1] == 0 && bytes[i - 2] == 0) return i + 1;
            from = i - 1;
        }
        return length;
    };
    size_t begin = start_code_end(*at);
    if (begin >= length) return false;
    size_t next = start_code_end(begin);
    size_t end = next >= length ? length : next - 3;
    while (end > begin && bytes[end - 1] == 0) --end;
    *unit = bytes + begin;
    *unit_length = end - begin;
    *at = next >= length ? length : next - 3;
    return true;
}

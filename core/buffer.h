// The byte blocks every queue between threads carries. A block is copied once,
// into its own tuft::buffer, when it is made; copies of the shared_buffer
// record only add a reference.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tuft {

class buffer {
public:
    buffer() = default;
    ~buffer();
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;

    // Makes capacity at least n bytes, exact size, keeping the first
    // min(n, length) bytes. On allocation failure prints
    // "buffer::reserve malloc return 0" and changes nothing.
    void reserve(uint64_t n);

    // The one way producers fill a buffer: reserves the room and copies, or
    // reports false (buffer unchanged) when the room could not be had, so no
    // caller ever copies into storage that is too small.
    bool assign(const void* bytes, uint64_t n);
    // Appends after `length`, growing exactly; false when it cannot grow.
    bool append(const void* bytes, uint64_t n);

    uint8_t* data = nullptr;
    uint64_t capacity = 0;
    uint64_t length = 0;
};

struct shared_buffer {
    shared_buffer();

    // Convenience for producers: a new record holding a copy of the bytes;
    // false when the copy could not be made (drop the block then).
    bool assign(const void* bytes, uint64_t n) { return buf->assign(bytes, n); }
    uint8_t* data() const { return buf->data; }
    uint64_t size() const { return buf->length; }

    std::shared_ptr<tuft::buffer> buf;
    int32_t channel = 0;      // word 1
    int32_t type = 0;         // word 2
    int32_t key = 0;          // word 3
    int32_t reserved[8] = {};  // words 4 to 11
    int64_t pts = 0;

    // Words by their position 1 to 11, as the roles name them.
    int32_t& word(int position);
    int32_t word(int position) const;
};

}  // namespace tuft

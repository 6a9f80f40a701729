/*
 * Keeps bytes in a heap ring described by a read position, a write position and a stored count,
 * with one lock around their use. Copies run in at most two pieces, up to the end of the storage
 * and then on from its start. read, peek and skip share take and differ in the destination and the
 * consume flag. After write returns -1 a caller can call double_buffer and write again.
 */
#include "core/circular_buffer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {
constexpr uint64_t default_capacity = 0x20000;
}

circular_buffer::circular_buffer() : capacity_(default_capacity) {
    storage_ = static_cast<uint8_t*>(malloc(capacity_));
    if (!storage_) puts("circular_buffer::circular_buffer malloc return 0");
}

// A capacity of 0 falls back to the default, which also keeps the modulo in write and take from
// dividing by zero.
circular_buffer::circular_buffer(uint64_t capacity) : capacity_(capacity ? capacity : default_capacity) {
    storage_ = static_cast<uint8_t*>(malloc(capacity_));
    if (!storage_) puts("circular_buffer::circular_buffer(size_t) malloc return 0");
}

circular_buffer::~circular_buffer() { free(storage_); }

int circular_buffer::write(const void* bytes, uint64_t length) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // The test is >=, so the stored count stays below capacity_: with capacity 8 and 5 bytes
    // stored, 2 more fit and 3 are refused.
    if (!storage_ || length >= capacity_ - size_) return -1;
    const uint8_t* src = static_cast<const uint8_t*>(bytes);
    // With capacity 8, write position 6 and length 5, first is 2: two bytes go to 6 and 7, three
    // to 0 to 2, and the position becomes 3.
    uint64_t first = capacity_ - write_pos_;
    if (first > length) first = length;
    memcpy(storage_ + write_pos_, src, first);
    if (length > first) memcpy(storage_, src + first, length - first);
    write_pos_ = (write_pos_ + length) % capacity_;
    size_ += length;
    return 0;
}

int circular_buffer::take(void* destination, uint64_t length, bool consume) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (size_ < length) return -1;
    if (length == 0) return 0;
    if (!storage_) return -1;
    // A null destination skips the copy but still consumes, which is how skip drops bytes.
    if (destination) {
        uint8_t* dst = static_cast<uint8_t*>(destination);
        uint64_t first = capacity_ - read_pos_;
        if (first > length) first = length;
        memcpy(dst, storage_ + read_pos_, first);
        if (length > first) memcpy(dst + first, storage_, length - first);
    }
    if (consume) {
        read_pos_ = (read_pos_ + length) % capacity_;
        size_ -= length;
    }
    return 0;
}

int circular_buffer::read(void* destination, uint64_t length) { return take(destination, length, true); }

int circular_buffer::peek(void* destination, uint64_t length) { return take(destination, length, false); }

int circular_buffer::skip(uint64_t length) { return take(nullptr, length, true); }

void circular_buffer::clear() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    read_pos_ = write_pos_ = size_ = 0;
}

void circular_buffer::double_buffer() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    uint64_t n = capacity_ * 2;
    if (n > 0xa00000) printf("circular_buffer::double_buffer try malloc %d Kbytes\n", static_cast<int>(n / 1024));
    uint8_t* fresh = static_cast<uint8_t*>(malloc(n));
    if (!fresh) {
        puts("circular_buffer::double_buffer malloc return 0");
        return;
    }
    // Only the stored bytes move, oldest first, to the start of the new ring.
    if (storage_ && size_) {
        uint64_t first = capacity_ - read_pos_;
        if (first > size_) first = size_;
        memcpy(fresh, storage_ + read_pos_, first);
        if (size_ > first) memcpy(fresh + first, storage_, size_ - first);
    }
    free(storage_);
    storage_ = fresh;
    capacity_ = n;
    read_pos_ = 0;
    write_pos_ = size_;
}

uint64_t circular_buffer::size() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return size_;
}

uint64_t circular_buffer::capacity() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return capacity_;
}

// Byte ring of fixed capacity with its own lock. A write that does not fit
// fails (nothing is overwritten); writers that must not lose data double the
// ring and write again.
#pragma once
#include <cstdint>
#include <mutex>

class circular_buffer {
public:
    circular_buffer();
    explicit circular_buffer(uint64_t capacity);
    ~circular_buffer();
    circular_buffer(const circular_buffer&) = delete;
    circular_buffer& operator=(const circular_buffer&) = delete;

    // 0 when `length` is less than the free space, else -1 and no change.
    int write(const void* bytes, uint64_t length);
    // 0 and the `length` oldest bytes, or -1 when fewer are stored.
    int read(void* destination, uint64_t length);
    int peek(void* destination, uint64_t length);
    int skip(uint64_t length);
    void clear();
    // Doubles the capacity keeping the stored bytes; unchanged on failure.
    void double_buffer();

    uint64_t size() const;
    uint64_t capacity() const;

private:
    int take(void* destination, uint64_t length, bool consume);

    uint64_t capacity_;
    uint64_t read_pos_ = 0;
    uint64_t write_pos_ = 0;
    uint64_t size_ = 0;
    uint8_t* storage_ = nullptr;
    mutable std::recursive_mutex lock_;
};

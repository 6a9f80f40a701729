// Shared memory for the media blocks a TCP server sends to many clients at
// once. A block placed here lives in a memory file, so the media sender can
// hand its pages to every client's socket by reference (sendfile) instead of
// copying the bytes once per client.
//
// The file is a ring of chunks. Each stream (keyed by its client set) fills
// its own chunk, so its consecutive blocks lie next to each other and one
// sendfile covers a whole batch. A chunk is used again only once no queued
// message refers to it, and its pages are first cut out of the file: data the
// kernel still holds for a client stays on the old pages, untouched. With no
// free chunk (a client holding very old blocks) blocks go to the heap, as
// before.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/buffer.h"

class media_store : public std::enable_shared_from_this<media_store> {
public:
    // Made through std::make_shared (blocks keep the store alive). Chunks are
    // whole huge pages by default, so a cut never splits one; blocks over a
    // quarter of a chunk go to the heap.
    explicit media_store(size_t chunk_size = 2u << 20, size_t chunk_count = 32);
    ~media_store();
    media_store(const media_store&) = delete;
    media_store& operator=(const media_store&) = delete;

    // Gathers up to four pieces (null pointers skipped) into a block of the
    // stream `stream`; false (message untouched) when the store has no room.
    bool gather(const void* stream, tuft::shared_buffer& message, const void* p1, uint32_t l1,
                const void* p2, uint32_t l2, const void* p3, uint32_t l3, const void* p4,
                uint32_t l4);

    // The memory file, -1 when it could not be made.
    int fd() const { return fd_; }
    // Offset in the file of a byte of a block, -1 for memory outside.
    int64_t offset_of(const uint8_t* p) const {
        return base_ && p >= base_ && p < base_ + chunk_size_ * chunk_count_ ? p - base_ : -1;
    }
    // The chunk holding a byte of a block, -1 for memory outside: a block
    // kept alive keeps its whole chunk.
    int64_t chunk_of(const uint8_t* p) const {
        const int64_t at = offset_of(p);
        return at < 0 ? -1 : at / static_cast<int64_t>(chunk_size_);
    }
    // Chunks free or being filled (for tests).
    size_t reusable_chunks();

private:
    struct lane {
        const void* key = nullptr;
        int chunk = -1;
        size_t used = 0;
        uint64_t last_use = 0;
    };
    void release(int chunk);
    int take_chunk();  // with mutex_ held; -1 when none is free

    const size_t chunk_size_;
    const size_t chunk_count_;
    std::mutex mutex_;
    int fd_ = -1;
    uint8_t* base_ = nullptr;
    std::vector<int> live_;      // blocks alive in each chunk
    std::vector<char> filling_;  // a lane writes into it
    std::vector<char> written_;  // holds pages to cut before reuse
    lane lanes_[8];
    uint64_t uses_ = 0;
    size_t next_chunk_ = 0;
};

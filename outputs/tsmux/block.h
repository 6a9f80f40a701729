// Data blocks of the transport-stream multiplexer: one allocation holds the
// header and the storage, the payload sits on a 32-byte boundary with room
// to grow at either end. Blocks chain into frames, PES packets and 188-byte
// packets, and into plain unlocked queues (all use is on one thread).
#pragma once
#include <cstddef>
#include <cstdint>

enum : uint32_t {
    block_flag_discontinuity = 0x1,
    block_flag_key = 0x2,
    block_flag_header = 0x20,        // PSI packet placed before a key picture
    block_flag_continuation = 0x80,  // later part of a split frame
    block_flag_pcr = 0x200,          // packet carries a PCR still to be filled in
};

struct ts_block {
    ts_block* next = nullptr;
    uint8_t* payload = nullptr;
    size_t length = 0;  // payload bytes
    uint8_t* start = nullptr;
    size_t size = 0;  // storage bytes
    uint32_t flags = 0;
    int64_t pts = 0, dts = 0, duration = 0;  // microseconds
    void (*release)(ts_block*) = nullptr;
};

// A new block with `size` payload bytes (contents undefined); null when the
// size would overflow or the memory cannot be had.
ts_block* block_new(size_t size);
// Moves the payload start by `before` bytes (positive: room added in front)
// and sets the payload length to `length`. Null (and the block released)
// when nothing is left or memory cannot be had.
ts_block* block_realloc(ts_block* block, ptrdiff_t before, size_t length);
// Checks of the code's own invariants (assertions).
void block_check(const ts_block* block);
void block_release(ts_block* block);
// A block over storage the caller owns; releasing it is a programming error.
void block_init(ts_block* block, uint8_t* storage, size_t size);
// A copy of `length` bytes in a new block.
ts_block* block_copy(const uint8_t* bytes, size_t length);
// Releases a whole chain.
void block_chain_release(ts_block* chain);
size_t block_chain_length(const ts_block* chain);

struct block_queue {
    ts_block* first = nullptr;
    ts_block** last = &first;
    size_t count = 0;
    size_t bytes = 0;
};

block_queue* block_queue_new();
void block_queue_release(block_queue* q);
void block_queue_empty(block_queue* q);
// Appends a chain.
void block_queue_put(block_queue* q, ts_block* chain);
ts_block* block_queue_get(block_queue* q);
ts_block* block_queue_show(const block_queue* q);
size_t block_queue_count(const block_queue* q);

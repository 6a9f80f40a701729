/*
 * Allocates, resizes, releases and queues the data blocks that carry frames and packets. A block
 * made here has its header and storage in one malloc, and its release callback decides how it goes
 * away, so block_release works for whatever block it is given. Ownership moves with the pointer:
 * block_realloc consumes its argument, a queue owns what is put in it, and block_queue_get hands
 * ownership back.
 */
#include "outputs/tsmux/block.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <new>

namespace {

constexpr size_t k_align = 32;
// The payload starts 32 to 63 bytes into the storage, so of these 96 bytes at least 32 lie in
// front of it and at least 33 behind.
constexpr size_t k_extra = 96;        // storage beyond the payload
constexpr size_t k_header_room = 176;  // header + storage overhead of one allocation
constexpr size_t k_waste_limit = 2048;
static_assert(sizeof(ts_block) + k_extra == k_header_room, "block header fits its room");

void release_owned(ts_block* b);

uint8_t* storage_of(ts_block* b) { return reinterpret_cast<uint8_t*>(b) + (k_header_room - k_extra); }

// First 32-byte boundary at least 32 bytes into the storage.
uint8_t* aligned_payload(uint8_t* storage) {
    // With storage at 0x1050 the sum is 0x1070, which rounds up to 0x1080: the payload then has 48
    // bytes of front room.
    uintptr_t p = reinterpret_cast<uintptr_t>(storage) + k_align;
    p = (p + k_align - 1) & ~static_cast<uintptr_t>(k_align - 1);
    return reinterpret_cast<uint8_t*>(p);
}

ts_block* allocate(size_t size) {
    // Without this test the sum below could wrap and malloc would return far less than `size`
    // bytes.
    if (size > SIZE_MAX - k_header_room) return nullptr;
    void* mem = malloc(size + k_header_room);
    if (!mem) return nullptr;
    ts_block* b = new (mem) ts_block();
    b->start = storage_of(b);
    b->size = size + k_extra;
    b->payload = aligned_payload(b->start);
    b->length = size;
    b->release = release_owned;
    return b;
}

void release_owned(ts_block* b) {
    b->~ts_block();
    free(b);
}

[[noreturn]] void release_unowned(ts_block* b) {
    fprintf(stderr, "block %p has no release callback! This is a bug!\n", static_cast<void*>(b));
    abort();
}

}  // namespace

ts_block* block_new(size_t size) { return allocate(size); }

// The checks vanish when NDEBUG is defined; the cast to void then keeps the parameter from being
// reported as unused.
void block_check(const ts_block* b) {
    assert(b->release != nullptr);
    assert(b->start <= b->start + b->size);
    assert(b->payload <= b->payload + b->length);
    assert(b->payload >= b->start && b->payload + b->length <= b->start + b->size);
    (void)b;
}

void block_release(ts_block* b) {
    if (!b) return;
    assert(b->release != release_owned || b->start == storage_of(b));
    // Only this one block goes; whoever releases a chain must read `next` beforehand, as
    // block_chain_release does.
    b->next = nullptr;
    block_check(b);
    b->release(b);
}

void block_init(ts_block* b, uint8_t* storage, size_t size) {
    *b = ts_block();
    b->start = b->payload = storage;
    b->size = b->length = size;
    // Such a block can be resized only in place: when block_realloc replaces or drops it, this
    // callback aborts the process.
    b->release = release_unowned;
}

ts_block* block_realloc(ts_block* b, ptrdiff_t before, size_t length) {
    block_check(b);
    // Shrinking at the front beyond the payload leaves nothing.
    if (before < 0 && static_cast<size_t>(-before) > b->length) {
        block_release(b);
        return nullptr;
    }
    if (before < 0) {
        b->payload += -before;
        b->length -= static_cast<size_t>(-before);
        before = 0;
    }
    if (length == 0 && before == 0) {  // nothing left
        block_release(b);
        return nullptr;
    }
    const size_t front_room = static_cast<size_t>(b->payload - b->start);
    const size_t keep = length < b->length ? length : b->length;
    // `length` counts from the old payload start, so the new payload is `before` bytes longer:
    // before 10 and length 188 need 198 bytes.
    const size_t need = static_cast<size_t>(before) + length;
    if (need < length) {  // overflow
        block_release(b);
        return nullptr;
    }
    const bool fits = static_cast<size_t>(before) <= front_room &&
                      front_room - static_cast<size_t>(before) + need <= b->size;
    const size_t behind = fits ? b->size - (front_room - static_cast<size_t>(before) + need) : 0;
    // More than 2048 unused bytes behind the payload cause a copy into a smaller block, so small
    // leftovers don't pin large allocations.
    if (fits && behind <= k_waste_limit) {
        b->payload -= before;
        b->length = need;
        return b;
    }
    ts_block* fresh = allocate(need);
    if (!fresh) {
        block_release(b);
        return nullptr;
    }
    if (keep) memcpy(fresh->payload + before, b->payload, keep);
    // `next` is not carried over, so a block inside a chain must be linked again by the caller.
    fresh->flags = b->flags;
    fresh->pts = b->pts;
    fresh->dts = b->dts;
    fresh->duration = b->duration;
    block_release(b);
    return fresh;
}

ts_block* block_copy(const uint8_t* bytes, size_t length) {
    ts_block* b = block_new(length);
    if (b && length) memcpy(b->payload, bytes, length);
    return b;
}

void block_chain_release(ts_block* chain) {
    while (chain) {
        ts_block* next = chain->next;
        block_release(chain);
        chain = next;
    }
}

size_t block_chain_length(const ts_block* chain) {
    size_t n = 0;
    for (; chain; chain = chain->next) n += chain->length;
    return n;
}

block_queue* block_queue_new() { return new (std::nothrow) block_queue(); }

void block_queue_release(block_queue* q) {
    if (!q) return;
    block_queue_empty(q);
    delete q;
}

void block_queue_empty(block_queue* q) {
    block_chain_release(q->first);
    q->first = nullptr;
    q->last = &q->first;
    q->count = q->bytes = 0;
}

void block_queue_put(block_queue* q, ts_block* chain) {
    if (!chain) return;
    *q->last = chain;
    // `last` must end up at the final block's `next`, where the following put links its chain.
    for (ts_block* b = chain; b; b = b->next) {
        q->count++;
        q->bytes += b->length;
        if (!b->next) q->last = &b->next;
    }
}

ts_block* block_queue_get(block_queue* q) {
    ts_block* b = q->first;
    if (!b) return nullptr;
    q->first = b->next;
    // Otherwise `last` would still point into the block that is leaving.
    if (!q->first) q->last = &q->first;
    b->next = nullptr;
    q->count--;
    // The length must not change while a block is queued, or the byte total drifts.
    q->bytes -= b->length;
    return b;
}

ts_block* block_queue_show(const block_queue* q) { return q->first; }
size_t block_queue_count(const block_queue* q) { return q->count; }

/*
 * Packs media blocks into the chunks of one mapped memory file and hands each out as a buffer
 * whose deleter gives its claim on the chunk back. gather() finds the stream's lane and reserves
 * room under mutex_, then copies outside it; take_chunk() supplies another chunk when the lane's
 * is full. A chunk can be taken only when live_ counts no block in it and filling_ shows no lane
 * on it.
 */
#include "net/media_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

media_store::media_store(size_t chunk_size, size_t chunk_count)
    : chunk_size_(chunk_size),
      chunk_count_(chunk_count),
      live_(chunk_count),
      filling_(chunk_count),
      written_(chunk_count) {
    const size_t total = chunk_size * chunk_count;
    fd_ = memfd_create("media_store", MFD_CLOEXEC);
    // After a failure here or below base_ stays null, which makes gather() return false for each
    // block.
    if (fd_ < 0) return;
    void* p = MAP_FAILED;
    // A sparse file: only the chunks in use take memory.
    if (ftruncate(fd_, static_cast<off_t>(total)) == 0)
        p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    base_ = static_cast<uint8_t*>(p);
    // Every sendfile would stamp the access time otherwise.
    const int flags = fcntl(fd_, F_GETFL);
    if (flags != -1) fcntl(fd_, F_SETFL, flags | O_NOATIME);
}

media_store::~media_store() {
    if (base_) munmap(base_, chunk_size_ * chunk_count_);
    if (fd_ >= 0) ::close(fd_);
}

int media_store::take_chunk() {
    for (size_t i = 0; i < chunk_count_; ++i) {
        // The search starts behind the chunk taken last and wraps: with 32 chunks and next_chunk_
        // at 31 it tries 31, 0, 1 and so on.
        const size_t c = (next_chunk_ + i) % chunk_count_;
        if (live_[c] != 0 || filling_[c]) continue;
        if (written_[c]) {
            // Cut the old pages out of the file before writing here again:
            // the kernel may still hold them for a client's socket.
            if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                          static_cast<off_t>(c * chunk_size_), static_cast<off_t>(chunk_size_)) != 0)
                continue;
            // Reached only once the hole is punched; after a failure the mark stays and the search
            // moves on.
            written_[c] = false;
        }
        next_chunk_ = (c + 1) % chunk_count_;
        filling_[c] = true;
        return static_cast<int>(c);
    }
    return -1;
}

bool media_store::gather(const void* stream, tuft::shared_buffer& message, const void* p1, uint32_t l1,
                         const void* p2, uint32_t l2, const void* p3, uint32_t l3, const void* p4,
                         uint32_t l4) {
    if (!base_) return false;
    const void* pieces[4] = {p1, p2, p3, p4};
    const uint32_t lengths[4] = {l1, l2, l3, l4};
    size_t total = 0;
    for (int i = 0; i < 4; ++i)
        if (pieces[i]) total += lengths[i];
    // A quarter of the default 2 MiB chunk is 512 KiB. The cap also means that less than a quarter
    // of a chunk is left unused when the next block does not fit.
    if (total == 0 || total > chunk_size_ / 4) return false;

    uint8_t* at = nullptr;
    int chunk = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lane* l = nullptr;
        lane* oldest = &lanes_[0];
        for (lane& candidate : lanes_) {
            if (candidate.key == stream) l = &candidate;
            // A lane never used has last_use 0, while uses_ hands out numbers from 1, so unused
            // lanes are taken before a stream loses its own.
            if (candidate.last_use < oldest->last_use) oldest = &candidate;
        }
        if (!l) {
            // A new stream takes over the lane used longest ago.
            l = oldest;
            if (l->chunk >= 0) {
                // From here the chunk may be taken again as soon as its last block is released.
                filling_[l->chunk] = false;
                written_[l->chunk] = true;
            }
            *l = lane();
            l->key = stream;
        }
        l->last_use = ++uses_;
        if (l->chunk < 0 || l->used + total > chunk_size_) {
            if (l->chunk >= 0) {
                filling_[l->chunk] = false;
                written_[l->chunk] = true;
            }
            l->chunk = take_chunk();
            l->used = 0;
            // The lane keeps its key with no chunk, so the stream's next block tries take_chunk()
            // again.
            if (l->chunk < 0) return false;
        }
        chunk = l->chunk;
        at = base_ + static_cast<size_t>(chunk) * chunk_size_ + l->used;
        l->used += total;
        // Counted before the lock is released: even if another call moves the lane to a new chunk
        // during the copy below, this one cannot be reused.
        ++live_[chunk];
    }
    // The lane's later blocks go behind this one: filling it needs no lock.
    size_t filled = 0;
    for (int i = 0; i < 4; ++i)
        if (pieces[i] && lengths[i]) {
            memcpy(at + filled, pieces[i], lengths[i]);
            filled += lengths[i];
        }
    // Held by the deleter, so the mapping and the mutex outlive the last block even when the owner
    // has dropped the store.
    std::shared_ptr<media_store> self = shared_from_this();
    tuft::buffer* block = new tuft::buffer;
    block->data = at;
    block->capacity = total;
    block->length = total;
    message.buf = std::shared_ptr<tuft::buffer>(block, [self, chunk](tuft::buffer* b) {
        b->data = nullptr;  // the store's memory, not the heap's
        delete b;
        self->release(chunk);
    });
    return true;
}

void media_store::release(int chunk) {
    std::lock_guard<std::mutex> lock(mutex_);
    --live_[chunk];
}

size_t media_store::reusable_chunks() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (size_t c = 0; c < chunk_count_; ++c)
        if (live_[c] == 0 || filling_[c]) ++n;
    return n;
}

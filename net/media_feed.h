// The recent blocks of each media stream a TCP server fans out, kept once
// for all of the stream's clients that keep up with it. Such a client (a
// reader) holds only its place in the stream; the media sender writes its
// share straight from here, so a block costs the fan-out one append however
// many clients read it, and the clients no queue entry each.
//
// Any other client of the stream (one whose own thread is writing, one that
// fell behind) is fed block by block through its send queue as before. A
// reader leaves the feed - its unread blocks going into its queue, in order,
// so that it goes on under the queue's own rules - when it falls behind, when
// its socket is full, when something else is sent to it, or when it leaves
// the stream's client set.
//
// One mutex guards every feed of the server; it is taken before any
// connection's queue lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/buffer.h"

class buffer_tcp;

struct media_feed {
    struct slot {
        std::shared_ptr<tuft::buffer> bytes;
        uint32_t length = 0;  // the bytes that go out
        uint64_t start = 0;   // stream offset of its first byte
    };
    const slot& at(uint64_t seq) const { return ring[seq & (ring.size() - 1)]; }

    std::vector<slot> ring;  // a power of two long
    uint64_t first = 0;      // the oldest block held
    uint64_t next = 0;       // the number the next block takes
    uint64_t end = 0;  // stream offset after the latest block
    uint64_t held_bytes = 0;
    // No reader was at a block before this one when last looked.
    uint64_t floor = 0;
    int32_t mark = 0;  // drop-if-behind mark of the latest block
    std::vector<std::shared_ptr<buffer_tcp>> readers;
    std::vector<std::shared_ptr<buffer_tcp>> direct;  // fed through their queues
    std::shared_ptr<const void> route;                // the client set the lists follow
};

class media_feeds {
public:
    // A feed keeps at most `max_blocks` (a power of two) blocks and about
    // `max_bytes` bytes; a reader about to lose its next block leaves first.
    explicit media_feeds(size_t max_blocks = 4096, uint64_t max_bytes = 4u << 20);
    media_feeds(const media_feeds&) = delete;
    media_feeds& operator=(const media_feeds&) = delete;

    std::mutex& mutex() { return mutex_; }
    // The limits of the feeds made from now on (tests make them small).
    void set_limits(size_t max_blocks, uint64_t max_bytes);

    // With mutex() held: the feed of the stream `key`, its lists brought in
    // line with `members` (the connections of the client set `route`,
    // compared by identity) when the route changed.
    media_feed& follow(const void* key, const std::shared_ptr<const void>& route,
                       const std::vector<std::shared_ptr<buffer_tcp>>& members);
    // With mutex() held: appends a block; its number. Readers that would
    // lose an unread block to make room leave the feed first.
    uint64_t publish(media_feed& feed, const tuft::shared_buffer& message);
    // With mutex() held: a member took up reading at block `seq`.
    void joined(media_feed& feed, std::shared_ptr<buffer_tcp> reader, uint64_t seq);

private:
    void drop_oldest(media_feed& feed);
    void remove_reader(media_feed& feed, size_t i, bool member);

    size_t max_blocks_;
    uint64_t max_bytes_;
    std::mutex mutex_;
    std::unordered_map<const void*, std::unique_ptr<media_feed>> feeds_;
    uint64_t stamp_ = 0;
};

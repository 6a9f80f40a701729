#include "net/media_feed.h"

#include <algorithm>

#include "net/buffer_tcp.h"

namespace {
constexpr size_t most_feeds = 32;  // beyond this, feeds nobody reads are forgotten
}

media_feeds::media_feeds(size_t max_blocks, uint64_t max_bytes)
    : max_blocks_(max_blocks), max_bytes_(max_bytes) {}

void media_feeds::set_limits(size_t max_blocks, uint64_t max_bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    max_blocks_ = max_blocks;
    max_bytes_ = max_bytes;
}

media_feed& media_feeds::follow(const void* key, const std::shared_ptr<const void>& route,
                                const std::vector<std::shared_ptr<buffer_tcp>>& members) {
    auto found = feeds_.find(key);
    if (found == feeds_.end()) {
        if (feeds_.size() >= most_feeds) {
            for (auto it = feeds_.begin(); it != feeds_.end();)
                it = it->second->readers.empty() ? feeds_.erase(it) : std::next(it);
        }
        found = feeds_.emplace(key, std::unique_ptr<media_feed>(new media_feed)).first;
        found->second->ring.resize(max_blocks_);
    }
    media_feed& feed = *found->second;
    if (feed.route == route) return feed;
    // The client set changed: readers no longer in it leave the feed with
    // what they have not read yet, new members start out fed directly.
    ++stamp_;
    for (const auto& c : members) c->feed_stamp() = stamp_;
    for (size_t i = 0; i < feed.readers.size();) {
        if (feed.readers[i]->feed_stamp() == stamp_) ++i;
        else remove_reader(feed, i, false);
    }
    feed.direct.clear();
    for (const auto& c : members)
        if (!c->reads(feed)) feed.direct.push_back(c);
    feed.route = route;
    return feed;
}

void media_feeds::joined(media_feed& feed, std::shared_ptr<buffer_tcp> reader, uint64_t seq) {
    feed.readers.push_back(std::move(reader));
    feed.floor = std::min(feed.floor, seq);
}

uint64_t media_feeds::publish(media_feed& feed, const tuft::shared_buffer& message) {
    const uint32_t length = static_cast<uint32_t>(message.size());
    // Nobody reads: nothing need be kept.
    if (feed.readers.empty()) {
        while (feed.first < feed.next) drop_oldest(feed);
        feed.floor = feed.next;
    }
    while (feed.next - feed.first >= feed.ring.size() ||
           (feed.first < feed.next && feed.held_bytes + length > max_bytes_))
        drop_oldest(feed);
    media_feed::slot& s = feed.ring[feed.next & (feed.ring.size() - 1)];
    s.bytes = message.buf;
    s.length = length;
    s.start = feed.end;
    feed.end += length;
    feed.held_bytes += length;
    feed.mark = tcp_word(message, tcp_field_behind_mark);
    return feed.next++;
}

void media_feeds::remove_reader(media_feed& feed, size_t i, bool member) {
    const std::shared_ptr<buffer_tcp> leaving = feed.readers[i];
    leaving->leave_feed(member);  // takes itself off the list
    if (i < feed.readers.size() && feed.readers[i] == leaving) {
        feed.readers[i] = std::move(feed.readers.back());
        feed.readers.pop_back();
    }
}

void media_feeds::drop_oldest(media_feed& feed) {
    if (feed.first >= feed.floor) {
        // A reader may still need the oldest block: those close to it
        // (within a quarter of what is held) leave now, so that this look
        // is not needed again soon.
        const uint64_t limit = feed.first + (feed.next - feed.first) / 4;
        uint64_t floor = feed.next + 1;
        for (size_t i = 0; i < feed.readers.size();) {
            const uint64_t at = feed.readers[i]->feed_position();
            if (at <= limit) {
                remove_reader(feed, i, true);
            } else {
                floor = std::min(floor, at);
                ++i;
            }
        }
        feed.floor = floor;
    }
    media_feed::slot& s = feed.ring[feed.first & (feed.ring.size() - 1)];
    feed.held_bytes -= s.length;
    s = media_feed::slot();
    ++feed.first;
}

/*
 * Keeps the segments of a stream in two queues, listed and retired, and renders the playlist text
 * from the listed one. Each update moves segments along the queues, frees some when memory is
 * short and rebuilds the text last, so that readers get a text that fits the queues. One mutex per
 * playlist guards all of this, while the memory reader is shared by all playlists and has its own.
 */
#include "net/hls_playlist.h"

#include <stdio.h>
#include <stdlib.h>

#include "core/config_records.h"
#include "core/pipeline.h"
#include "net/hls_target_duration.h"

namespace {

constexpr uint32_t low_memory_kb = 81920;  // below this the retired segments go
constexpr uint32_t very_low_memory_mb = 49;  // at or below this a listed one goes too

std::mutex reader_mutex;
std::function<bool(uint32_t&)>& memory_reader() {
    static std::function<bool(uint32_t&)> reader;
    return reader;
}

bool available_memory(uint32_t& kb) {
    std::function<bool(uint32_t&)> reader;
    {
        // The reader is copied under the lock and called after it is released, so a slow reader
        // does not block set_hls_memory_reader.
        std::lock_guard<std::mutex> lock(reader_mutex);
        reader = memory_reader();
    }
    return reader && reader(kb);
}

}  // namespace

void set_hls_memory_reader(std::function<bool(uint32_t&)> reader) {
    std::lock_guard<std::mutex> lock(reader_mutex);
    memory_reader() = std::move(reader);
}

bool hls_segment_name(const std::string& path, int& stream, int64_t& number) {
    const size_t slash = path.rfind('/');
    const size_t underscore = path.rfind('_');
    const size_t suffix = path.rfind(".ts");
    if (underscore == std::string::npos || suffix == std::string::npos) return false;
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    // Rejects an empty stream or number: "/live/_37.ts" and "/live/1_.ts" both fail here.
    if (underscore <= start || suffix <= underscore + 1) return false;
    const long s = strtol(path.substr(start, underscore - start).c_str(), nullptr, 10);
    number = strtoll(path.substr(underscore + 1, suffix - underscore - 1).c_str(), nullptr, 10);
    // A stream other than 0 or 1 still returns true, with stream set to -1, so the caller has to
    // check it.
    stream = s == 0 || s == 1 ? static_cast<int>(s) : -1;
    return true;
}

hls_playlist::hls_playlist(int stream) : stream_(stream) {}

void hls_playlist::drop_front(std::deque<tuft::shared_buffer>& list) {
    // The size has to be taken off before the pop, while the front segment still exists.
    bytes_ -= list.front().size();
    list.pop_front();
}

void hls_playlist::update(const tuft::shared_buffer& segment) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const size_t keep = config_system().hls_buffer_number;
    listed_.push_back(segment);
    bytes_ += segment.size();
    // With keep at 3, the fourth segment retires the first and moves the sequence from 100 to 101;
    // the seventh drops the first for good. Retiring leaves bytes_ alone, since it counts both
    // queues.
    if (listed_.size() > keep) {
        retired_.push_back(listed_.front());
        listed_.pop_front();
        ++media_sequence_;
    }
    if (retired_.size() > keep) drop_front(retired_);

    uint32_t kb = 0;
    if (available_memory(kb) && kb < low_memory_kb) {
        printf("memory free:%d\n", static_cast<int>(kb / 1024));
        // One update takes only one of these steps: a listed segment goes only if nothing was
        // retired at this point.
        if (!retired_.empty()) {
            while (!retired_.empty()) drop_front(retired_);
        } else if (kb / 1024 <= very_low_memory_mb && !listed_.empty()) {
            drop_front(listed_);
            // The sequence number belongs to the first listed segment, so it moves with each one
            // taken off the front.
            ++media_sequence_;
        }
    }
    rebuild_text();
}

void hls_playlist::rebuild_text() {
    const uint64_t target = hls_target_duration(config_system().hls_splitter_time, listed_);
    std::string t = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(media_sequence_) +
                    "\n#EXT-X-TARGETDURATION:" + std::to_string(target) + "\n";
    for (const auto& s : listed_) {
        const uint64_t us = static_cast<uint32_t>(s.word(4));
        // Stream 1 and pts 37 give "1_37.ts", which hls_segment_name splits again into the number
        // that find looks for.
        t += "#EXTINF:" + std::to_string(us / static_cast<uint64_t>(clock_rate())) + ",\n" + std::to_string(stream_) + "_" +
             std::to_string(s.pts) + ".ts\n";
    }
    text_ = std::move(t);
}

std::string hls_playlist::text() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return text_;
}

bool hls_playlist::find(int64_t number, tuft::shared_buffer& segment) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto* list : {&listed_, &retired_})
        for (const auto& s : *list)
            if (s.pts == number) {
                segment = s;
                return true;
            }
    return false;
}

hls_playlist::counts hls_playlist::status() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    counts c;
    c.listed = listed_.size();
    c.retired = retired_.size();
    c.bytes = bytes_;
    c.media_sequence = media_sequence_;
    return c;
}

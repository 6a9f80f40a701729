// The HLS playlist of one stream, served from memory: the newest segments
// are listed, as many again stay fetchable after they left the list.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "core/buffer.h"

// A finished segment (hls_segment): the bytes, word 4 its duration in
// microseconds, pts its number. Hands it to the stream's playlist.
int web_update_hls(int stream, const tuft::shared_buffer& segment);

// Stream and segment number named by a segment path ("/live/1_37.ts": 1, 37):
// the text after the last "/" up to the last "_", and from there to the last
// ".ts", each read as a decimal number; false when a part is missing.
bool hls_segment_name(const std::string& path, int& stream, int64_t& number);

class hls_playlist {
public:
    explicit hls_playlist(int stream);

    // Appends a segment, ages the lists, checks the memory and rebuilds the
    // playlist text.
    void update(const tuft::shared_buffer& segment);
    // Empty until the first segment.
    std::string text() const;
    // A listed or retired segment by its number (shared, not copied).
    bool find(int64_t number, tuft::shared_buffer& segment) const;

    struct counts {
        size_t listed = 0;
        size_t retired = 0;
        uint64_t bytes = 0;  // both lists
        int media_sequence = 0;
    };
    counts status() const;

private:
    void drop_front(std::deque<tuft::shared_buffer>& list);
    void rebuild_text();

    std::deque<tuft::shared_buffer> listed_;
    std::deque<tuft::shared_buffer> retired_;
    mutable std::recursive_mutex mutex_;
    const int stream_;
    int media_sequence_ = 100;
    std::string text_;
    uint64_t bytes_ = 0;
};

// Where the playlists read the available memory in kB (the program sets the
// system's reading at start-up). Without a reader, or when it returns false,
// there is enough memory.
void set_hls_memory_reader(std::function<bool(uint32_t&)> reader);

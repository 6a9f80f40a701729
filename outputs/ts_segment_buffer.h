// Gathers the transport stream of an HLS output between two cuts and hands
// each finished segment on as one shared block.
#pragma once
#include <cstdint>
#include <functional>

#include "core/buffer.h"
#include "core/circular_buffer.h"

class ts_segment_buffer {
public:
    // Every finished segment: the bytes, word 4 its duration in
    // microseconds, pts its number.
    using sink = std::function<void(const tuft::shared_buffer&)>;

    explicit ts_segment_buffer(sink out);

    // With bytes: appended to the segment. Without: the segment is cut,
    // `length` being its duration in microseconds.
    void write(const uint8_t* bytes, int length);
    // Drops the bytes of the segment being written; numbering carries on.
    void reset();

    uint64_t pending() const { return ring_.size(); }
    uint64_t next_number() const { return counter_; }

private:
    void cut(int duration_us);

    sink out_;
    circular_buffer ring_;
    uint64_t counter_ = 0;
};

// Segment buffer of each stream (0 and 1), made on first use; its segments go
// to ts_segment_fanout.
ts_segment_buffer& stream_ts_segment_buffer(int stream);

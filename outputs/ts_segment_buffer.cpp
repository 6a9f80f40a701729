#include "outputs/ts_segment_buffer.h"

#include "net/push_recorder.h"
#include "outputs/http_stream_buffers.h"
#include "outputs/muxed_fanout.h"
#include "outputs/muxer_write_callbacks.h"
#include "outputs/ring_append.h"

ts_segment_buffer::ts_segment_buffer(sink out) : out_(std::move(out)) {}

void ts_segment_buffer::reset() { ring_.clear(); }

void ts_segment_buffer::write(const uint8_t* bytes, int length) {
    if (!bytes) {
        cut(length);
        return;
    }
    // A segment may need any number of doublings; a write that still cannot
    // be stored is lost.
    if (length > 0) ring_append(ring_, bytes, static_cast<uint64_t>(length));
}

void ts_segment_buffer::cut(int duration_us) {
    const uint64_t number = counter_++;
    const uint64_t size = ring_.size();
    tuft::shared_buffer segment;
    if (size > 0) {
        segment.buf->reserve(size);  // prints its own message when it fails
        if (segment.buf->capacity < size) {
            // Without room for the whole segment it is dropped: a partial
            // segment would not be whole transport-stream packets.
            ring_.clear();
            return;
        }
        ring_.read(segment.buf->data, size);
        segment.buf->length = size;
    }
    segment.word(4) = duration_us;
    segment.pts = static_cast<int64_t>(number);
    out_(segment);
}

ts_segment_buffer& stream_ts_segment_buffer(int stream) {
    static ts_segment_buffer first([](const tuft::shared_buffer& s) { ts_segment_fanout(0, s); });
    static ts_segment_buffer second([](const tuft::shared_buffer& s) { ts_segment_fanout(1, s); });
    return stream == 1 ? second : first;
}

int ts_segment_write(void* opaque, uint8_t* bytes, int length) {
    const int stream = opaque_stream(opaque);
    // A call without bytes is a cut: recorded as kind 1 with its duration.
    push_record_add("ts_segment_write", stream, bytes ? 0 : 1, bytes, bytes ? length : 0, bytes ? 0 : length);
    if (stream < 0 || stream > 1) return 0;
    stream_ts_segment_buffer(stream).write(bytes, length);
    return 0;
}

void reset_ts_segment_buffers() {
    stream_ts_segment_buffer(0).reset();
    stream_ts_segment_buffer(1).reset();
}

void reset_ts_segment_buffers(int input) {
    stream_ts_segment_buffer(input * 2 == 1 ? 1 : 0).reset();
    stream_ts_segment_buffer(input * 2 + 1 == 1 ? 1 : 0).reset();
}

#include "outputs/flv_tag_splitter.h"

#include <algorithm>

#include "net/push_recorder.h"
#include "outputs/http_stream_buffers.h"
#include "outputs/muxed_fanout.h"
#include "outputs/muxer_write_callbacks.h"
#include "outputs/pending_bytes.h"

namespace {
constexpr uint64_t file_header_size = 13;  // signature, version, flags, offset, PreviousTagSize0
constexpr uint64_t tag_overhead = 15;      // 11-byte tag header, 4-byte PreviousTagSize
// A ring this full without a complete tag holds no FLV: start over.
constexpr uint64_t ring_limit = 0x800000;

constexpr uint8_t tag_audio = 8;
constexpr uint8_t tag_video = 9;
constexpr uint8_t tag_script = 18;
}  // namespace

bool flv_is_header_tag(const uint8_t* tag, uint64_t length) {
    if (length < 11) return false;
    const uint64_t data_size = (uint64_t(tag[1]) << 16) | (uint64_t(tag[2]) << 8) | tag[3];
    const uint8_t type = tag[0] & 0x1f;
    if (type == tag_script) return true;
    // The first two data bytes tell a configuration tag from a frame.
    if (data_size < 2 || length < 13) return false;
    const uint8_t first = tag[11], second = tag[12];
    if (type == tag_video) {
        if (first & 0x80) return (first & 0x0f) == 0;  // enhanced FLV: packet type 0 is the sequence start
        const uint8_t codec = first & 0x0f;
        return (codec == 7 || codec == 12) && second == 0;  // AVC, HEVC: AVCPacketType 0
    }
    if (type == tag_audio) return (first >> 4) == 10 && second == 0;  // AAC: AACPacketType 0
    return false;
}

flv_tag_splitter::flv_tag_splitter(sink out) : out_(std::move(out)) {}

void flv_tag_splitter::reset() {
    header_.clear();
    header_sent_ = false;
    pending_.clear();
}

void flv_tag_splitter::write(const uint8_t* bytes, int length) {
    if (!bytes || length <= 0) return;
    uint64_t n = static_cast<uint64_t>(length);
    // The file header may come in pieces; it opens the header block.
    if (!header_sent_ && header_.size() < file_header_size) {
        const uint64_t take = std::min(file_header_size - header_.size(), n);
        header_.insert(header_.end(), bytes, bytes + take);
        bytes += take;
        n -= take;
        if (n == 0) return;
    }
    if (pending_.size() > ring_limit) pending_.clear();
    pending_bytes in(pending_, bytes, n);
    if (!in.data) return;
    uint64_t at = 0;
    while (in.size - at >= tag_overhead) {
        const uint8_t* head = in.data + at;
        const uint64_t data_size = (uint64_t(head[1]) << 16) | (uint64_t(head[2]) << 8) | head[3];
        const uint64_t total = data_size + tag_overhead;
        if (in.size - at < total) break;
        take_tag(head, total);
        at += total;
    }
    in.keep_from(at);
}

void flv_tag_splitter::take_tag(const uint8_t* tag, uint64_t length) {
    if (!header_sent_) {
        // Header tags are recognised by what they are, not counted: the
        // number of configuration tags depends on the codecs (MP3 and G.711
        // audio have none).
        if (flv_is_header_tag(tag, length)) {
            header_.insert(header_.end(), tag, tag + length);
            return;
        }
        header_sent_ = true;
        out_(header_.data(), static_cast<int>(header_.size()), flv_header_block);
        header_.clear();
    }
    int kind = flv_other_tag;
    // FrameType is the upper nibble, below the enhanced-FLV IsExHeader bit.
    if ((tag[0] & 0x1f) == tag_video) kind = length > 11 && ((tag[11] >> 4) & 7) == 1 ? flv_key_video : flv_other_video;
    out_(tag, static_cast<int>(length), kind);
}

flv_tag_splitter& stream_flv_splitter(int stream) {
    static flv_tag_splitter first([](const uint8_t* b, int n, int kind) { flv_fanout(0, b, n, kind); });
    static flv_tag_splitter second([](const uint8_t* b, int n, int kind) { flv_fanout(1, b, n, kind); });
    return stream == 1 ? second : first;
}

int flv_split_write(void* opaque, uint8_t* bytes, int length) {
    const int stream = opaque_stream(opaque);
    push_record_add("flv_split_write", stream, 0, bytes, length);
    if (stream < 0 || stream > 1) return 0;
    stream_flv_splitter(stream).write(bytes, length);
    return 0;
}

void reset_flv_splitter(int stream) { stream_flv_splitter(stream == 1 ? 1 : 0).reset(); }

void reset_flv_splitters() {
    reset_flv_splitter(0);
    reset_flv_splitter(1);
}

void reset_flv_splitters(int input) {
    reset_flv_splitter(input * 2);
    reset_flv_splitter(input * 2 + 1);
}

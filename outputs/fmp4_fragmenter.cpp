#include "outputs/fmp4_fragmenter.h"

#include <string.h>

#include "net/push_recorder.h"
#include "outputs/http_stream_buffers.h"
#include "outputs/muxed_fanout.h"
#include "outputs/muxer_write_callbacks.h"
#include "outputs/pending_bytes.h"

namespace {
constexpr uint64_t ring_limit = 0x800000;  // this full without a fragment: start over
constexpr uint64_t box_header = 8;

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
bool is_type(const uint8_t* header, const char* type) { return memcmp(header + 4, type, 4) == 0; }

// First place in [from, end) where the four type characters stand; null
// when none. Searches for the first character with memchr (vectorised).
const uint8_t* find_type(const uint8_t* from, const uint8_t* end, const char* type) {
    while (end - from >= 4) {
        const void* m = memchr(from, type[0], static_cast<size_t>(end - from - 3));
        if (!m) return nullptr;
        const uint8_t* at = static_cast<const uint8_t*>(m);
        if (memcmp(at, type, 4) == 0) return at;
        from = at + 1;
    }
    return nullptr;
}

// End of the initialization segment in the bytes gathered so far: just past
// the moov box, or where the first moof starts; 0 while it is incomplete. A
// box size the scan cannot follow ends the segment with the bytes there are.
uint64_t init_end(const std::vector<uint8_t>& bytes) {
    uint64_t at = 0;
    while (at + box_header <= bytes.size()) {
        const uint8_t* box = bytes.data() + at;
        if (is_type(box, "moof")) return at;
        const uint64_t size = be32(box);
        if (size < box_header) return bytes.size();
        if (at + size > bytes.size()) return 0;
        at += size;
        if (is_type(box, "moov")) return at;
    }
    return 0;
}
}  // namespace

fmp4_fragmenter::fmp4_fragmenter(sink out) : out_(std::move(out)) {}

void fmp4_fragmenter::reset() {
    init_taken_ = false;
    init_.clear();
    pending_.clear();
}

void fmp4_fragmenter::write(const uint8_t* bytes, int length) {
    if (!bytes || length <= 0) return;
    uint64_t n = static_cast<uint64_t>(length);
    if (!init_taken_) {
        // The multiplexer normally writes ftyp and moov in one piece, but the
        // segment is found by its boxes so that any cut of the bytes works.
        init_.insert(init_.end(), bytes, bytes + n);
        const uint64_t end = init_end(init_);
        if (end == 0) {
            if (init_.size() > ring_limit) init_.clear();
            return;
        }
        init_taken_ = true;
        const uint64_t rest = init_.size() - end;
        bytes += n - rest;
        n = rest;
        init_.resize(end);
        out_(init_.data(), static_cast<int>(init_.size()), fmp4_init_segment);
        if (n == 0) return;
    }
    if (pending_.size() > ring_limit) pending_.clear();
    pending_bytes in(pending_, bytes, n);
    if (!in.data) return;
    in.keep_from(scan(in.data, in.size));
}

uint64_t fmp4_fragmenter::scan(const uint8_t* data, uint64_t size) {
    uint64_t at = 0;
    while (size - at > box_header) {
        const uint8_t* header = data + at;
        if (!is_type(header, "moof")) {
            // Boxes between fragments (segment type and the like) and bytes
            // out of step are passed over up to the next moof box in one
            // search; without one, only a box header that may still be cut
            // by the end of the bytes is kept.
            const uint8_t* found = find_type(header + 5, data + size, "moof");
            if (!found) {
                at = size - (box_header - 1);
                return at;
            }
            at = static_cast<uint64_t>(found - 4 - data);
            continue;
        }
        const uint64_t moof = be32(header);
        if (moof < box_header) {
            at += box_header;
            continue;
        }
        if (size - at < moof + box_header) return at;
        const uint8_t* next = header + moof;
        const uint64_t mdat = be32(next);
        if (!is_type(next, "mdat") || mdat < box_header) {
            at += moof + box_header;
            continue;
        }
        const uint64_t total = moof + mdat;
        if (size - at < total) return at;
        out_(header, static_cast<int>(total), fmp4_fragment);
        at += total;
    }
    return at;
}

fmp4_fragmenter& stream_fmp4_fragmenter(int stream) {
    static fmp4_fragmenter first([](const uint8_t* b, int n, int kind) { fmp4_fanout(0, b, n, kind); });
    static fmp4_fragmenter second([](const uint8_t* b, int n, int kind) { fmp4_fanout(1, b, n, kind); });
    return stream == 1 ? second : first;
}

int fmp4_write(void* opaque, uint8_t* bytes, int length) {
    const int stream = opaque_stream(opaque);
    push_record_add("fmp4_write", stream, 0, bytes, length);
    if (stream < 0 || stream > 1) return 0;
    stream_fmp4_fragmenter(stream).write(bytes, length);
    return 0;
}

void reset_fmp4_fragmenter(int stream) { stream_fmp4_fragmenter(stream == 1 ? 1 : 0).reset(); }

void reset_fmp4_fragmenters() {
    reset_fmp4_fragmenter(0);
    reset_fmp4_fragmenter(1);
}

void reset_fmp4_fragmenters(int input) {
    reset_fmp4_fragmenter(input * 2);
    reset_fmp4_fragmenter(input * 2 + 1);
}

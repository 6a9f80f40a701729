// Helpers of the media tests: stream buffers laid out by hand, NAL units,
// a private frame queue drained into a list, and a fixed media clock.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "core/runtime_stats.h"
#include "media/frame_queue.h"
#include "platform/vcu/vcu.h"

namespace media_test {

using bytes = std::vector<uint8_t>;

inline bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A NAL unit with a four-byte start code: H.264 header byte = type, or the
// two H.265 header bytes; then `payload` bytes of 0x11.
inline bytes h264_nal(int type, size_t payload = 6) {
    bytes b = {0, 0, 0, 1, static_cast<uint8_t>(0x60 | type)};
    b.insert(b.end(), payload, 0x11);
    return b;
}
inline bytes h265_nal(int type, size_t payload = 6) {
    bytes b = {0, 0, 0, 1, static_cast<uint8_t>(type << 1), 0x01};
    b.insert(b.end(), payload, 0x11);
    return b;
}

// A stream buffer of the stand-in allocator with room for 16 sections and a
// picture type; freed with the object.
class stream_buffer {
public:
    explicit stream_buffer(size_t size) {
        allocator_ = AL_DmaAlloc_Create("/dev/allegroIP");
        buffer_ = AL_Buffer_Create_And_Allocate(allocator_, size, nullptr);
        meta_ = AL_StreamMetaData_Create(16);
        AL_Buffer_AddMetaData(buffer_, &meta_->tMeta);
        picture_ = AL_PictureMetaData_Create();
        AL_Buffer_AddMetaData(buffer_, &picture_->tMeta);
        memset(data(), 0xEE, size);
    }
    ~stream_buffer() {
        AL_Buffer_Unref(buffer_);
        AL_Allocator_Destroy(allocator_);
    }
    stream_buffer(const stream_buffer&) = delete;
    stream_buffer& operator=(const stream_buffer&) = delete;

    uint8_t* data() { return AL_Buffer_GetData(buffer_); }
    uint32_t size() const { return static_cast<uint32_t>(AL_Buffer_GetSize(buffer_)); }
    AL_TBuffer* get() { return buffer_; }
    AL_TStreamMetaData* meta() { return meta_; }

    // Writes `b` at `offset` (wrapping round the end) as one section.
    void add(uint32_t offset, const bytes& b, uint32_t flags = 0) {
        for (size_t i = 0; i < b.size(); ++i) data()[(offset + i) % size()] = b[i];
        AL_StreamMetaData_AddSection(meta_, offset, static_cast<uint32_t>(b.size()), flags);
    }
    // Sections one after another from `offset`.
    void add_all(uint32_t offset, const std::vector<bytes>& nals) {
        for (const bytes& n : nals) {
            add(offset, n);
            offset = (offset + static_cast<uint32_t>(n.size())) % size();
        }
    }

private:
    AL_TAllocator* allocator_ = nullptr;
    AL_TBuffer* buffer_ = nullptr;
    AL_TStreamMetaData* meta_ = nullptr;
    AL_TPictureMetaData* picture_ = nullptr;
};

// Everything in a private queue, oldest first (the queue ends empty).
inline std::vector<tuft::shared_buffer> drain(frame_queue& q) {
    std::vector<tuft::shared_buffer> out;
    tuft::shared_buffer f;
    while (q.pop(f, std::chrono::microseconds(0))) {
        q.done(f);
        out.push_back(f);
    }
    return out;
}

inline bytes frame_bytes(const tuft::shared_buffer& f) { return bytes(f.data(), f.data() + f.size()); }

// The statistics read this clock while the object lives (smoothed video
// timestamps follow it).
class fixed_media_clock {
public:
    explicit fixed_media_clock(int64_t us) {
        stats_reset();
        now() = us;
        set_stats_clock([] { return now().load(); });
    }
    ~fixed_media_clock() {
        set_stats_clock(nullptr);
        stats_reset();
    }
    static std::atomic<int64_t>& now() {
        static std::atomic<int64_t> t{0};
        return t;
    }
};

}  // namespace media_test

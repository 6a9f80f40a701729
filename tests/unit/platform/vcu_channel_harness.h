// A stand-in VCU encoder channel driven the way the capture run drives it:
// picture pool, stream buffer pool with stream and picture metadata, the
// end-of-encoding callback that hands stream buffers straight back. The
// callback records what came back and joins each picture's sections into
// one Annex-B access unit (filler payload written, wrapped sections joined).
#pragma once
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/vcu/vcu.h"

namespace vcu_test {

// One record for each callback other than the end-of-stream call. src serves for comparing
// pointers only; no reference is held on it.
struct returned {
    const AL_TBuffer* src = nullptr;
    bool had_stream = false;
    std::string thread;
    // -1 when there was no stream buffer or it had no picture metadata.
    int picture_type = -1;
    std::vector<uint8_t> au;
    std::vector<AL_TStreamSection> sections;
    bool wrapped = false;  // a section ran past the end of the buffer
    bool filler_ok = true;
};

// Joins the sections of a stream buffer as a reader must: filler sections
// get their 0xFF payload first, a section past the end continues at 0.
inline std::vector<uint8_t> join_sections(AL_TBuffer* stream, bool* wrapped, bool* filler_ok,
                                          std::vector<AL_TStreamSection>* out_sections) {
    // Filler is written into the stream buffer itself, so this must run before the buffer goes
    // back to the encoder. The two flags are only ever changed to true and false respectively, so
    // the caller sets their starting values. A buffer without stream metadata gives an empty
    // result.
    std::vector<uint8_t> au;
    auto* meta = reinterpret_cast<AL_TStreamMetaData*>(AL_Buffer_GetMetaData(stream, AL_META_TYPE_STREAM));
    uint8_t* data = AL_Buffer_GetData(stream);
    uint32_t size = static_cast<uint32_t>(AL_Buffer_GetSize(stream));
    for (uint16_t i = 0; meta && i < meta->uNumSection; ++i) {
        AL_TStreamSection s = meta->pSections[i];
        // Recorded as delivered, including empty sections, which add no bytes.
        if (out_sections) out_sections->push_back(s);
        if (s.uLength == 0) continue;
        if (s.uFlags & AL_SECTION_FILLER_FLAG) {
            // Indexes within the section and wraps at the end of the buffer: with size 1000 and
            // offset 990, k = 15 is byte 5.
            auto at = [&](uint32_t k) -> uint8_t& { return data[(s.uOffset + k) % size]; };
            // The section length stands for "no 0xFF found", as the search stops before the last
            // byte.
            uint32_t first = s.uLength;
            for (uint32_t k = 0; k + 1 < s.uLength; ++k)
                if (at(k) == 0xff) {
                    first = k;
                    break;
                }
            // A well-formed filler section has at least 5 bytes, ends in 0x80 and already has a
            // 0xFF marking where the payload starts. Empty sections were skipped above, so the
            // length minus one cannot underflow.
            if (s.uLength < 5 || at(s.uLength - 1) != 0x80 || first == s.uLength) *filler_ok = false;
            // Keeps the header bytes before the mark and the final 0x80. With length 10 and the
            // mark at 6, bytes 6 to 8 are written.
            for (uint32_t k = first; k + 1 < s.uLength; ++k) at(k) = 0xff;
        }
        // Needs an offset within the buffer, or the unsigned difference would wrap. With size
        // 1000, offset 990 and length 30, 10 bytes come from the end and 990 + 30 - 1000 = 20 from
        // the start.
        if (size - s.uOffset < s.uLength) {
            *wrapped = true;
            au.insert(au.end(), data + s.uOffset, data + size);
            au.insert(au.end(), data, data + (s.uOffset + s.uLength - size));
        } else {
            au.insert(au.end(), data + s.uOffset, data + s.uOffset + s.uLength);
        }
    }
    return au;
}

class channel_harness {
public:
    ~channel_harness() { close(); }

    // Settings as the capture run builds them, for a source FourCC and size.
    static AL_TEncSettings settings_for(AL_EProfile profile, TFourCC fourcc, int width, int height, int gop) {
        // Defaults come first, then the chosen values; AL_Settings_SetDefaultParam runs last so
        // that it works on those values.
        AL_TEncSettings s;
        AL_Settings_SetDefaults(&s);
        AL_TEncChanParam& c = s.tChParam[0];
        AL_TPicFormat f{};
        AL_GetPicFormat(fourcc, &f);
        c.eChromaMode = f.eChromaMode;
        c.uLumaBitDepth = c.uChromaBitDepth = c.uSrcBitDepth = f.uBitDepth;
        c.eProfile = profile;
        c.uSrcWidth = static_cast<uint16_t>(width);
        c.uSrcHeight = static_cast<uint16_t>(height);
        c.tRCParam.eRCMode = AL_RC_VBR;
        c.tRCParam.uTargetBitRate = 1000000;
        c.tRCParam.uMaxBitRate = 1500000;
        c.tGopParam.eMode = AL_GOP_MODE_LOW_DELAY_P;
        c.tGopParam.uGopLength = static_cast<uint16_t>(gop);
        c.tGopParam.uFreqIDR = 1;
        AL_Settings_SetDefaultParam(&s);
        return s;
    }

    // Builds in order of dependence: allocator, scheduler, picture pool, encoder, stream pool. An
    // early error return leaves the earlier pieces in place for close() to release.
    AL_ERR open(const AL_TEncSettings& settings, TFourCC fourcc, int pictures = 4, int streams = 6,
                uint32_t stream_size = 0) {
        settings_ = settings;
        alloc_ = AL_DmaAlloc_Create("/dev/allegroIP");
        sched_ = AL_SchedulerMcu_Create(AL_GetHardwareDriver(), alloc_, "/dev/allegroIP");
        const AL_TEncChanParam& c = settings.tChParam[0];
        int w = c.uSrcWidth, h = c.uSrcHeight;
        uint8_t depth = AL_GetBitDepth(fourcc);
        pitch_ = AL_GetMinPitch(w, depth, AL_FB_RASTER, AL_ENC_BURST_ALIGNMENT);
        AL_EChromaMode mode = AL_GetChromaMode(fourcc);
        int luma = AL_GetPlaneSize(AL_PLANE_Y, pitch_, h, mode);
        int chroma = AL_GetPlaneSize(AL_PLANE_UV, pitch_, h, mode);
        std::vector<AL_TPlaneDescription> planes{{AL_PLANE_Y, 0, pitch_}};
        if (mode != AL_CHROMA_MONO) planes.push_back({AL_PLANE_UV, luma, AL_GetChromaPitch(fourcc, pitch_)});
        pictures_.SetDimension(AL_TDimension{w, h});
        pictures_.SetFormat(fourcc);
        pictures_.AddChunk(static_cast<size_t>(luma + chroma), planes);
        if (!pictures_.Init(alloc_, pictures, "pictures")) return AL_ERR_NO_MEMORY;
        frame_size_ = static_cast<size_t>(luma + chroma);

        // The encoder keeps this object's address for its callback, so the harness must stay in
        // place until the encoder is destroyed.
        AL_ERR e = AL_Encoder_Create(&enc_, sched_, alloc_, &settings_, AL_CB_EndEncoding{&on_encoded, this});
        // Only real errors stop here; a warning code carries on and is returned at the end.
        if (AL_IS_ERROR_CODE(e)) return e;
        AL_TStreamMetaData* proto = AL_StreamMetaData_Create(404);
        AL_TDimension d{c.uEncWidth, c.uEncHeight};
        // Zero asks for the size computed from the encoded dimensions, chroma mode and the larger
        // bit depth.
        uint32_t size = stream_size ? stream_size
                                    : AL_GetMitigatedMaxNalSize(d, c.eChromaMode, std::max(c.uLumaBitDepth, c.uChromaBitDepth));
        AL_TBufPoolConfig cfg{static_cast<uint32_t>(streams), size, "stream", &proto->tMeta};
        bool ok = streams_.Init(alloc_, cfg);
        // Destroyed before the result is checked, so the failure path does not leak it.
        AL_MetaData_Destroy(&proto->tMeta);
        if (!ok) return AL_ERR_NO_MEMORY;
        AL_TPictureMetaData* pm = AL_PictureMetaData_Create();
        streams_.AddMetaData(&pm->tMeta);
        AL_MetaData_Destroy(&pm->tMeta);
        // The pool is fresh, so every non-blocking request finds a buffer. Once its own reference
        // is dropped, a buffer moves between the encoder and the callback, not through the pool.
        for (int i = 0; i < streams; ++i) {
            AL_TBuffer* b = streams_.GetBuffer(AL_BUF_MODE_NONBLOCK);
            AL_Encoder_PutStreamBuffer(enc_, b);
            AL_Buffer_Unref(b);
        }
        return e;
    }

    // Takes a free picture buffer (waiting for one the encoder gives back).
    AL_TBuffer* picture() { return pictures_.GetBuffer(AL_BUF_MODE_BLOCK); }
    int pitch() const { return pitch_; }
    size_t frame_size() const { return frame_size_; }

    // Uses up the caller's reference even when the encoder refuses the picture, so pic must not be
    // used afterwards without another one.
    bool submit(AL_TBuffer* pic) {
        bool ok = AL_Encoder_Process(enc_, pic, nullptr);
        AL_Buffer_Unref(pic);  // the encoder holds its own reference
        if (ok) ++submitted_;
        return ok;
    }

    // Flushes and waits for the end-of-stream call.
    bool flush() {
        // A null picture tells the encoder that the input has ended. If that is refused, no end
        // call can be expected, so there is no wait.
        if (!AL_Encoder_Process(enc_, nullptr, nullptr)) return false;
        std::unique_lock<std::mutex> g(lock_);
        // ended_ is never reset, so this returns at once if the end call came before the wait
        // began.
        done_.wait(g, [&] { return ended_; });
        return true;
    }

    // Destroys the channel without a flush.
    void destroy_encoder() {
        if (enc_) AL_Encoder_Destroy(enc_);
        enc_ = nullptr;
    }

    // The encoder goes first because it holds buffers and can still call back. Pools come before
    // the allocator that supplied their memory. Cleared handles let the destructor run this again
    // after an explicit close.
    void close() {
        destroy_encoder();
        streams_.Deinit();
        pictures_.Deinit();
        if (sched_) AL_IEncScheduler_Destroy(sched_);
        sched_ = nullptr;
        if (alloc_) AL_Allocator_Destroy(alloc_);
        alloc_ = nullptr;
    }

    AL_HEncoder encoder() const { return enc_; }
    // Returns a copy made under the lock, so a test can walk it while the encoder thread adds
    // more.
    std::vector<returned> results() {
        std::lock_guard<std::mutex> g(lock_);
        return results_;
    }
    int end_calls() {
        std::lock_guard<std::mutex> g(lock_);
        return end_calls_;
    }
    bool calls_after_end() {
        std::lock_guard<std::mutex> g(lock_);
        return after_end_;
    }
    int submitted() const { return submitted_; }

    // All access units, in order.
    std::vector<uint8_t> stream_bytes() {
        std::vector<uint8_t> all;
        // results() takes the lock itself, so this method must not hold it.
        for (const auto& r : results()) all.insert(all.end(), r.au.begin(), r.au.end());
        return all;
    }

private:
    // Called by the encoder, with the harness passed as user data. The lock covers the whole body
    // after the thread name is read.
    static void on_encoded(void* user, AL_TBuffer* stream, AL_TBuffer const* src) {
        auto* self = static_cast<channel_harness*>(user);
        char name[32] = {0};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard<std::mutex> g(self->lock_);
        // Tested before the end call sets the flag, so the first end call does not count as late
        // but a second one does.
        if (self->ended_) self->after_end_ = true;
        // Both pointers null mark the end of the stream. A null stream with a source is recorded
        // as a picture without data.
        if (!stream && !src) {
            ++self->end_calls_;
            self->ended_ = true;
            self->done_.notify_all();
            return;
        }
        returned r;
        r.src = src;
        r.had_stream = stream != nullptr;
        r.thread = name;
        if (stream) {
            auto* pm = reinterpret_cast<AL_TPictureMetaData*>(AL_Buffer_GetMetaData(stream, AL_META_TYPE_PICTURE));
            r.picture_type = pm ? pm->eType : -1;
            // Must come before the buffer is handed back, since the encoder may then overwrite it.
            r.au = join_sections(stream, &r.wrapped, &r.filler_ok, &r.sections);
            AL_Encoder_PutStreamBuffer(self->enc_, stream);
        }
        self->results_.push_back(std::move(r));
    }

    AL_TEncSettings settings_{};
    AL_TAllocator* alloc_ = nullptr;
    AL_IEncScheduler* sched_ = nullptr;
    AL_HEncoder enc_ = nullptr;
    PixMapBufPool pictures_;
    BufPool streams_;
    int pitch_ = 0;
    size_t frame_size_ = 0;
    int submitted_ = 0;
    // Guards results_, end_calls_, ended_ and after_end_, which the callback writes. submitted_ is
    // touched only by the methods a test calls.
    std::mutex lock_;
    std::condition_variable done_;
    std::vector<returned> results_;
    int end_calls_ = 0;
    bool ended_ = false;
    bool after_end_ = false;
};

// NAL unit types of an Annex-B byte string, in order.
inline std::vector<int> nal_types(const std::vector<uint8_t>& b, bool hevc) {
    std::vector<int> t;
    // Stops where a start code would have no header byte after it. A four-byte start code is found
    // by its last three bytes.
    for (size_t i = 0; i + 3 < b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            uint8_t h = b[i + 3];
            // HEVC keeps the type in the six bits above the lowest one, AVC in the low five: 0x40
            // is 32 and 0x67 is 7.
            t.push_back(hevc ? (h >> 1) & 0x3f : h & 0x1f);
            // Together with the loop's own step this moves on to the header byte.
            i += 2;
        }
    return t;
}

}  // namespace vcu_test

/*
 * Runs an encoder channel on one worker thread. AL_Encoder_Process queues frames and
 * AL_Encoder_PutStreamBuffer queues output buffers; run takes a frame, encode_one passes it to the
 * codec engine, and deliver pairs each coded picture with its source and a stream buffer before
 * give_back calls the user's callback. The engine may hold pictures back, so in_codec remembers
 * sources until their picture appears. A null frame flushes the engine and ends with a callback
 * whose two buffers are null. Callbacks run on the worker, outside lock, so they may queue
 * buffers, but must not destroy the channel, which joins that thread.
 */
#include "platform/vcu/al_encoder.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/vcu/al_pixmap.h"
#include "platform/vcu/codec_engine.h"
#include "platform/vcu/stream_writer.h"
#include "platform/vcu/vcu_internal.h"

// lock guards inputs, streams, flush_requested and stopping. Settings, engine and layout are
// filled in before the thread starts, and the worker state below belongs to that thread alone.
struct AL_TEncoder {
    AL_TEncSettings settings{};
    AL_ECodec codec = AL_CODEC_HEVC;
    AL_CB_EndEncoding callback{};
    uint64_t pixel_rate = 0;
    std::unique_ptr<vcu_sim::codec_engine> engine;
    vcu_sim::stream_layout layout;

    std::mutex lock;
    std::condition_variable wake;
    std::deque<AL_TBuffer*> inputs;  // null: flush
    std::deque<AL_TBuffer*> streams;
    // Set by the first null frame and not cleared again: the channel takes no frames after a
    // flush.
    bool flush_requested = false;
    bool stopping = false;
    std::thread status;
    std::atomic<AL_ERR> last_error{AL_SUCCESS};

    // Worker-thread state
    std::map<int64_t, AL_TBuffer*> in_codec;  // picture index -> source
    int64_t next_index = 0;
    uint64_t written = 0;
    // Unpacked samples of the current 10-bit frame; the source picture's planes point into them,
    // so the next build_source overwrites them.
    std::vector<uint16_t> luma16, chroma16;

    void run();
    void encode_one(AL_TBuffer* src);
    void drain();
    void deliver(vcu_sim::coded_picture& pic);
    AL_TBuffer* wait_stream();
    bool build_source(AL_TBuffer* src, vcu_sim::source_picture& pic);
    void give_back(AL_TBuffer* stream, AL_TBuffer* src);
};

namespace {

bool frame_matches(const AL_TEncChanParam& c, const AL_TBuffer* f) {
    AL_TDimension d = AL_PixMapBuffer_GetDimension(f);
    TFourCC fourcc = AL_PixMapBuffer_GetFourCC(f);
    if (d.iWidth != c.uSrcWidth || d.iHeight != c.uSrcHeight || !AL_IsKnownFourCC(fourcc)) return false;
    int depth = std::max(c.uLumaBitDepth, c.uChromaBitDepth);
    if (AL_GetChromaMode(fourcc) != c.eChromaMode || AL_GetBitDepth(fourcc) != depth) return false;
    size_t size = AL_Buffer_GetSize(f);
    int pitch = AL_PixMapBuffer_GetPlanePitch(f, AL_PLANE_Y);
    int off = AL_PixMapBuffer_GetPlaneOffset(f, AL_PLANE_Y);
    // Each line must fit within the pitch and the last one within the buffer, as build_source
    // reads without further checks.
    if (off < 0 || pitch < AL_GetRasterLineBytes(d.iWidth, static_cast<uint8_t>(depth)) ||
        static_cast<size_t>(off) + static_cast<size_t>(pitch) * d.iHeight > size)
        return false;
    if (c.eChromaMode != AL_CHROMA_MONO) {
        int cp = AL_PixMapBuffer_GetPlanePitch(f, AL_PLANE_UV);
        int co = AL_PixMapBuffer_GetPlaneOffset(f, AL_PLANE_UV);
        int rows = AL_GetChromaRows(c.eChromaMode, d.iHeight);
        if (co < 0 || cp < AL_GetRasterLineBytes(d.iWidth, static_cast<uint8_t>(depth)) ||
            static_cast<size_t>(co) + static_cast<size_t>(cp) * rows > size)
            return false;
    }
    return true;
}

}  // namespace

bool AL_TEncoder::build_source(AL_TBuffer* src, vcu_sim::source_picture& pic) {
    const AL_TEncChanParam& c = settings.tChParam[0];
    int depth = std::max(c.uLumaBitDepth, c.uChromaBitDepth);
    // Crop offsets are rounded down to even, 5 to 4, so that x lands on the first sample of an
    // interleaved chroma pair and y / 2 is exact.
    int x = c.tCrop.bEnable ? static_cast<int>(c.tCrop.uX) & ~1 : 0;
    int y = c.tCrop.bEnable ? static_cast<int>(c.tCrop.uY) & ~1 : 0;
    pic.width = c.uEncWidth;
    pic.height = c.uEncHeight;
    pic.bit_depth = depth;
    pic.chroma = c.eChromaMode;
    pic.semi_planar = c.eChromaMode != AL_CHROMA_MONO;
    const uint8_t* yp = AL_PixMapBuffer_GetPlaneAddress(src, AL_PLANE_Y);
    const uint8_t* cp = AL_PixMapBuffer_GetPlaneAddress(src, AL_PLANE_UV);
    int ypitch = AL_PixMapBuffer_GetPlanePitch(src, AL_PLANE_Y);
    int cpitch = AL_PixMapBuffer_GetPlanePitch(src, AL_PLANE_UV);
    int cy = c.eChromaMode == AL_CHROMA_4_2_0 ? y / 2 : y;
    int crows = AL_GetChromaRows(c.eChromaMode, pic.height);
    if (depth == 8) {
        pic.plane[0] = yp + static_cast<size_t>(y) * ypitch + x;
        pic.stride[0] = ypitch;
        if (pic.semi_planar) {
            pic.plane[1] = cp + static_cast<size_t>(cy) * cpitch + x;
            pic.stride[1] = cpitch;
        }
        return true;
    }
    // 10-bit packed: unpack the lines the coded area needs into 16-bit samples.
    int used = x + pic.width;
    // Three samples share a word, so lines are unpacked from column 0 rather than from the crop
    // edge. A crop at x = 16 with width 1280 makes used 1296 and the stride 2592 bytes; the plane
    // pointers then skip the 16.
    size_t lstride = static_cast<size_t>(used);
    luma16.resize(lstride * pic.height);
    for (int r = 0; r < pic.height; ++r)
        AL_Unpack10(reinterpret_cast<const uint32_t*>(yp + static_cast<size_t>(y + r) * ypitch), used,
                    luma16.data() + r * lstride);
    pic.plane[0] = luma16.data() + x;
    pic.stride[0] = static_cast<int>(lstride * 2);
    if (pic.semi_planar) {
        chroma16.resize(lstride * crows);
        for (int r = 0; r < crows; ++r)
            AL_Unpack10(reinterpret_cast<const uint32_t*>(cp + static_cast<size_t>(cy + r) * cpitch), used,
                        chroma16.data() + r * lstride);
        pic.plane[1] = chroma16.data() + x;
        pic.stride[1] = static_cast<int>(lstride * 2);
    }
    return true;
}

void AL_TEncoder::give_back(AL_TBuffer* stream, AL_TBuffer* src) {
    // The callback runs first, while the channel's reference still keeps src alive.
    if (callback.func) callback.func(callback.userParam, stream, src);
    if (src) AL_Buffer_Unref(src);
}

AL_TBuffer* AL_TEncoder::wait_stream() {
    std::unique_lock<std::mutex> g(lock);
    // Blocks the worker until the user queues an output buffer or the channel is being destroyed.
    // Buffers already queued are still used while stopping; null means there are none left.
    wake.wait(g, [&] { return stopping || !streams.empty(); });
    if (streams.empty()) return nullptr;
    AL_TBuffer* s = streams.front();
    streams.pop_front();
    return s;
}

void AL_TEncoder::deliver(vcu_sim::coded_picture& pic) {
    AL_TBuffer* src = nullptr;
    // pts is the index encode_one assigned, so the source is found even when pictures come out in
    // another order.
    auto it = in_codec.find(pic.pts);
    if (it != in_codec.end()) {
        src = it->second;
        in_codec.erase(it);
    }
    AL_TBuffer* stream = wait_stream();
    if (!stream) {
        give_back(nullptr, src);
        return;
    }
    if (!vcu_sim::write_coded_picture(stream, pic, written, layout)) {
        last_error = AL_ERR_STREAM_OVERFLOW;
        // The picture is lost; the stream buffer stays with the channel.
        {
            std::lock_guard<std::mutex> g(lock);
            streams.push_front(stream);
        }
        give_back(nullptr, src);
        return;
    }
    ++written;
    give_back(stream, src);
    // The channel's reference of the delivered stream buffer; the callback
    // took its own when it handed the buffer back.
    AL_Buffer_Unref(stream);
}

void AL_TEncoder::encode_one(AL_TBuffer* src) {
    vcu_sim::source_picture pic;
    build_source(src, pic);
    pic.pts = next_index++;
    // Recorded before the encode call, since that call may already return this picture and deliver
    // looks it up.
    in_codec[pic.pts] = src;
    std::vector<vcu_sim::coded_picture> out;
    if (!engine->encode(&pic, out)) {
        last_error = AL_ERROR;
        // Erased before it is returned, so the sweep in drain or run can't return it a second
        // time.
        in_codec.erase(pic.pts);
        give_back(nullptr, src);
    }
    for (auto& p : out) deliver(p);
}

void AL_TEncoder::drain() {
    for (int guard = 0; guard < 1000; ++guard) {
        std::vector<vcu_sim::coded_picture> out;
        if (!engine->encode(nullptr, out)) break;
        for (auto& p : out) deliver(p);
        // An empty result alone doesn't end the loop: the engine may still report delayed
        // pictures. The guard stops the loop after 1000 calls in case that never changes.
        if (out.empty() && engine->delayed() == 0) break;
    }
    // Whatever the codec did not give back still returns once.
    for (auto& kv : in_codec) give_back(nullptr, kv.second);
    in_codec.clear();
}

void AL_TEncoder::run() {
    pthread_setname_np(pthread_self(), "enc-status-it");
    for (;;) {
        AL_TBuffer* item = nullptr;
        bool flush = false;
        {
            std::unique_lock<std::mutex> g(lock);
            wake.wait(g, [&] { return stopping || !inputs.empty(); });
            // Checked before the queue, so frames still waiting are not encoded but returned
            // below.
            if (stopping) break;
            item = inputs.front();
            inputs.pop_front();
            flush = item == nullptr;
        }
        if (flush) {
            drain();
            give_back(nullptr, nullptr);  // end of stream
        } else {
            encode_one(item);
        }
    }
    // Destroyed without (or during) a flush: every picture still comes back once.
    std::deque<AL_TBuffer*> left;
    {
        std::lock_guard<std::mutex> g(lock);
        left.swap(inputs);
    }
    for (auto& kv : in_codec) give_back(nullptr, kv.second);
    in_codec.clear();
    for (AL_TBuffer* b : left)
        if (b) give_back(nullptr, b);
}

AL_ERR AL_Encoder_Create(AL_HEncoder* hEnc, AL_IEncScheduler* pScheduler, AL_TAllocator* pAlloc,
                         AL_TEncSettings const* pSettings, AL_CB_EndEncoding callback) {
    if (!hEnc) return AL_ERR_REQUEST_MALFORMED;
    *hEnc = nullptr;
    if (!pScheduler || !pAlloc || !pSettings) return AL_ERR_REQUEST_MALFORMED;
    AL_ERR forced = vcu_sim::detail::take_create_status();
    if (AL_IS_ERROR_CODE(forced)) return forced;
    auto enc = std::make_unique<AL_TEncoder>();
    enc->settings = *pSettings;
    if (AL_Settings_CheckValidity(&enc->settings, nullptr) != 0) return AL_ERR_REQUEST_MALFORMED;
    const AL_TEncChanParam& c = enc->settings.tChParam[0];
    enc->codec = AL_GetProfileCodec(c.eProfile);
    enc->callback = callback;
    enc->pixel_rate = AL_Settings_GetPixelRate(&enc->settings);
    // From here until the worker exists, a failure has to release the reservation; afterwards
    // AL_Encoder_Destroy does it.
    if (!vcu_sim::detail::reserve_pixel_rate(enc->pixel_rate)) return AL_ERR_CHAN_CREATION_RESOURCE_UNAVAILABLE;
    std::string error;
    switch (enc->codec) {
        case AL_CODEC_AVC: enc->engine = vcu_sim::make_x264_engine(c, error); break;
        case AL_CODEC_JPEG: enc->engine = vcu_sim::make_jpeg_engine(c, error); break;
        default: enc->engine = vcu_sim::make_x265_engine(c, error); break;
    }
    if (!enc->engine) {
        vcu_sim::detail::release_pixel_rate(enc->pixel_rate);
        return AL_ERR_REQUEST_MALFORMED;
    }
    enc->layout.codec = enc->codec;
    enc->layout.rotate = enc->settings.bRotateStreamOffset;
    // Filler data are NAL units: JPEG pictures are never padded.
    if (enc->settings.bEnableFillerData && c.tRCParam.eRCMode == AL_RC_CBR && enc->codec != AL_CODEC_JPEG) {
        // Bytes per picture, where the frame rate is uFrameRate x 1000 / uClkRatio. 8,000,000
        // bit/s at 60 with a ratio of 1001 gives 1,000,000 x 1001 / 60,000 = 16,683. The max
        // avoids a division by zero.
        uint64_t per_frame = static_cast<uint64_t>(c.tRCParam.uTargetBitRate) / 8 * c.tRCParam.uClkRatio /
                             (static_cast<uint64_t>(std::max<int>(c.tRCParam.uFrameRate, 1)) * 1000);
        enc->layout.pad_to = static_cast<uint32_t>(per_frame);
    }
    AL_TEncoder* raw = enc.release();
    // Starts last because run reads the engine and layout without the lock.
    raw->status = std::thread([raw] { raw->run(); });
    vcu_sim::detail::channel_created();
    *hEnc = raw;
    return AL_IS_WARNING_CODE(forced) ? forced : AL_SUCCESS;
}

void AL_Encoder_Destroy(AL_HEncoder h) {
    if (!h) return;
    {
        std::lock_guard<std::mutex> g(h->lock);
        h->stopping = true;
    }
    h->wake.notify_all();
    // The worker may still be using streams, the engine and the callback, so nothing is released
    // before it ends.
    if (h->status.joinable()) h->status.join();
    for (AL_TBuffer* s : h->streams) AL_Buffer_Unref(s);
    h->streams.clear();
    h->engine.reset();
    vcu_sim::detail::release_pixel_rate(h->pixel_rate);
    vcu_sim::detail::channel_destroyed();
    delete h;
}

bool AL_Encoder_PutStreamBuffer(AL_HEncoder h, AL_TBuffer* pStream) {
    if (!h || !pStream || !AL_Buffer_GetMetaData(pStream, AL_META_TYPE_STREAM)) return false;
    // Taken before queuing: once the buffer is in the queue the worker may deliver it and drop
    // this reference.
    AL_Buffer_Ref(pStream);
    {
        std::lock_guard<std::mutex> g(h->lock);
        h->streams.push_back(pStream);
    }
    h->wake.notify_all();
    return true;
}

// False means nothing was queued and no callback will follow for the frame. A QP table is refused.
bool AL_Encoder_Process(AL_HEncoder h, AL_TBuffer* pFrame, AL_TBuffer* pQpTable) {
    if (!h || pQpTable) return false;
    if (pFrame && !frame_matches(h->settings.tChParam[0], pFrame)) return false;
    {
        std::lock_guard<std::mutex> g(h->lock);
        if (h->flush_requested || h->stopping) return false;
        if (!pFrame) h->flush_requested = true;
        // Held while the frame is queued or in the codec; give_back drops it.
        if (pFrame) AL_Buffer_Ref(pFrame);
        h->inputs.push_back(pFrame);
    }
    h->wake.notify_all();
    return true;
}

AL_ERR AL_Encoder_GetLastError(AL_HEncoder h) { return h ? h->last_error.load() : AL_ERR_REQUEST_MALFORMED; }

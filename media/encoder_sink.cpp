/*
 * Runs one hardware encoder channel: pictures go in through encode_frame, and the library hands
 * finished stream buffers to the on_encoded callback. The callback pairs each source picture with
 * its capture time, releases the picture to its owner, queues the encoded data and returns the
 * stream buffer to the encoder. Stream buffers come from a pool sized from the settings and
 * circulate between encoder and callback until close. Capture times and the release function are
 * shared with the callback, each under its own mutex. A vcu_context has to be created before a
 * sink is initialised with its scheduler and allocator.
 */
#include "media/encoder_sink.h"

#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <climits>

#include "media/encoder_settings.h"
#include "media/frame_extraction.h"

namespace {

const char* const encoder_device = "/dev/allegroIP";
constexpr uint16_t max_stream_sections = 404;

int64_t wall_ms() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// AVC intra profiles of the XAVC kind get buffers for the worst case.
bool is_xavc_intra(AL_EProfile p) {
    return (p & AL_PROFILE_XAVC_FLAG) && !(p & AL_PROFILE_XAVC_VBR_FLAG) && (p >> 24) == 0 &&
           ((p & 0xff) == 44 || (p & AL_CS_FLAGS(3)));
}

}  // namespace

// When the scheduler fails, the allocator is still held after the -1; destroy() frees it.
int vcu_context::create() {
    allocator = AL_DmaAlloc_Create(encoder_device);
    if (!allocator) {
        puts("Can't open DMA allocator.");
        return -1;
    }
    scheduler = AL_SchedulerMcu_Create(AL_GetHardwareDriver(), allocator, encoder_device);
    if (!scheduler) {
        puts("Failed to create MCU scheduler.");
        return -1;
    }
    return 0;
}

// The scheduler was created with the allocator, so it goes first. Clearing the pointers makes a
// second call harmless.
void vcu_context::destroy() {
    if (scheduler) AL_IEncScheduler_Destroy(scheduler);
    scheduler = nullptr;
    if (allocator) AL_Allocator_Destroy(allocator);
    allocator = nullptr;
}

AL_TBufPoolConfig GetStreamBufPoolConfig(const AL_TEncSettings& settings, int layer) {
    (void)layer;  // one layer
    const AL_TEncChanParam& c = settings.tChParam[0];
    AL_TBufPoolConfig config{};
    bool interlaced = c.eVideoMode == AL_VM_INTERLACED_TOP || c.eVideoMode == AL_VM_INTERLACED_BOTTOM;
    // Ten buffers plus one for each B picture, two when interlaced: 2 B pictures in interlaced
    // mode give 14.
    uint64_t count = static_cast<uint64_t>(c.tGopParam.uNumB) * (interlaced ? 2 : 1) + 10;
    AL_TDimension dim{c.uEncWidth, c.uEncHeight};
    int depth = std::max(c.uLumaBitDepth, c.uChromaBitDepth);
    uint64_t size = is_xavc_intra(c.eProfile) ? AL_GetMaxNalSize(dim, c.eChromaMode, depth, c.eProfile, c.uLevel)
                                              : AL_GetMitigatedMaxNalSize(dim, c.eChromaMode, depth);
    if (c.bSubframeLatency) {
        // In subframe mode a buffer holds one slice, so the size shrinks to a slice's share of the
        // height and the count grows by the slice number. With 64-line blocks, height 1080 and 4
        // slices, r is 1088 and a share is 64 * 4 + 64 = 320 lines; a size of 1088000 becomes
        // 320000 + 12288 = 332288, already a multiple of 32, and 10 buffers become 40.
        uint64_t l = uint64_t{1} << c.uLog2MaxCuSize;
        uint64_t r = (c.uEncHeight + l - 1) / l * l;
        uint64_t s = std::max<uint64_t>(c.uNumSlices, 1);
        if (r) size = size * (l * (r / (s * l)) + l) / r + 0x3000;
        size = (size + 31) / 32 * 32;
        count *= s;
    }
    config.uNumBuf = static_cast<uint32_t>(count);
    // A size beyond INT32_MAX is turned into 0, which StreamBufPoolInit treats as a failure.
    config.zBufSize = size > INT32_MAX ? 0 : static_cast<size_t>(size);
    config.debugName = "stream";
    // The caller destroys this metadata, also when the pool could not be made.
    config.pMetaData = reinterpret_cast<AL_TMetaData*>(AL_StreamMetaData_Create(max_stream_sections));
    return config;
}

EncoderSink::~EncoderSink() {
    // The encoder goes first because its callback uses the release function and the pool's
    // buffers; the pool can be taken down once nothing encodes into it.
    close();
    set_release(release_fn());
    stream_pool_.Deinit();
}

void EncoderSink::set_release(release_fn release) {
    // on_encoded calls the function under the same lock, so once this returns the former function
    // is no longer running and will not be called again.
    std::lock_guard<std::mutex> g(release_lock_);
    release_ = std::move(release);
}

int EncoderSink::init(int stream, int codec, const AL_TEncSettings& settings, AL_IEncScheduler* scheduler,
                      AL_TAllocator* allocator) {
    stream_ = stream;
    codec_ = codec;
    allocator_ = allocator;
    // The library keeps the address of this object, so the sink must not move or go away while the
    // encoder exists.
    AL_CB_EndEncoding callback{&EncoderSink::on_encoded, this};
    AL_ERR status = AL_Encoder_Create(&encoder_, scheduler, allocator, &settings, callback);
    if (AL_IS_ERROR_CODE(status)) {
        puts(encoder_status_text(status));
        // A null encoder makes encode_frame return -1 and close do nothing.
        encoder_ = nullptr;
        return -1;
    }
    if (AL_IS_WARNING_CODE(status)) puts(encoder_status_text(status));
    return StreamBufPoolInit(settings, allocator);
}

int EncoderSink::StreamBufPoolInit(const AL_TEncSettings& settings, AL_TAllocator* allocator) {
    AL_TBufPoolConfig config = GetStreamBufPoolConfig(settings, 0);
    bool made = config.pMetaData && config.zBufSize && stream_pool_.Init(allocator, config);
    if (config.pMetaData) AL_MetaData_Destroy(config.pMetaData);
    if (!made) {
        printf("stream %d: stream buffer pool (%u x %zu bytes) failed\n", stream_, config.uNumBuf, config.zBufSize);
        return -1;
    }
    AL_TMetaData* picture = reinterpret_cast<AL_TMetaData*>(AL_PictureMetaData_Create());
    bool attached = picture && stream_pool_.AddMetaData(picture);
    if (picture) AL_MetaData_Destroy(picture);
    if (!attached) {
        printf("stream %d: picture metadata of the stream buffers failed\n", stream_);
        return -1;
    }
    printf("StreamBufPoolConfig.uNumBuf:%d\n", static_cast<int>(config.uNumBuf));
    for (uint32_t i = 0; i < config.uNumBuf; ++i) {
        // The pool was made with exactly this many buffers, so there is nothing to wait for and
        // null is an error.
        AL_TBuffer* buffer = stream_pool_.GetBuffer(AL_BUF_MODE_NONBLOCK);
        if (!buffer) {
            printf("stream %d: stream buffer %u missing\n", stream_, i);
            return -1;
        }
        bool taken = AL_Encoder_PutStreamBuffer(encoder_, buffer);
        // Drops the reference from GetBuffer; the encoder holds its own on a buffer it took, and a
        // refused one goes back to the pool.
        AL_Buffer_Unref(buffer);
        if (!taken) {
            printf("stream %d: the encoder refused stream buffer %u\n", stream_, i);
            return -1;
        }
    }
    return 0;
}

int EncoderSink::encode_frame(AL_TBuffer* picture, int64_t captured_us) {
    if (!encoder_) return -1;
    // The start time is taken anew until the first picture is accepted, so refused attempts do not
    // count in the average rate.
    if (pictures_.load() == 0) start_ms_ = wall_ms();
    // A null picture tells the encoder to finish; the callback later reports the end with two null
    // pointers.
    if (!picture) return AL_Encoder_Process(encoder_, nullptr, nullptr) ? 0 : -1;
    {
        // The time is stored before the picture is handed over, since the callback may run before
        // AL_Encoder_Process returns. The lock is dropped first so that the callback can take it.
        std::lock_guard<std::mutex> g(captured_lock_);
        captured_[picture].push_back(captured_us);
    }
    if (!AL_Encoder_Process(encoder_, picture, nullptr)) {
        std::lock_guard<std::mutex> g(captured_lock_);
        auto it = captured_.find(picture);
        // Removes the entry just added at the back; older entries of the same picture still await
        // their callbacks and are taken from the front.
        if (it != captured_.end() && !it->second.empty()) it->second.pop_back();
        return -1;
    }
    pictures_.fetch_add(1);
    return 0;
}

void EncoderSink::close() {
    // The destructor calls this again after an explicit close, and then nothing is left to do.
    if (!encoder_) return;
    AL_Encoder_Destroy(encoder_);
    encoder_ = nullptr;
    int n = pictures_.load();
    double seconds_ms = static_cast<double>(end_ms_.load() - start_ms_);
    // 300 pictures in 10000 ms print 30.0000; a span that is not positive prints 0 instead of
    // dividing by it.
    printf("%d pictures encoded. Average FrameRate = %.4f Fps\n", n, seconds_ms > 0 ? n * 1000.0 / seconds_ms : 0.0);
}

void EncoderSink::on_encoded(void* user, AL_TBuffer* stream_buffer, AL_TBuffer const* source) {
    auto* sink = static_cast<EncoderSink*>(user);
    if (source) {
        // Read before the release: the picture may be captured again at once.
        int64_t captured_us = 0;
        {
            std::lock_guard<std::mutex> g(sink->captured_lock_);
            auto it = sink->captured_.find(source);
            if (it != sink->captured_.end() && !it->second.empty()) {
                captured_us = it->second.front();
                it->second.pop_front();
            }
        }
        {
            std::lock_guard<std::mutex> g(sink->release_lock_);
            // The function runs with the lock held, so it must not call set_release on this sink,
            // which would deadlock.
            if (sink->release_) sink->release_(source);
        }
        if (stream_buffer) sink->processOutput(stream_buffer, captured_us);
    } else if (!stream_buffer) {
        // Both pointers null mark the end of the stream; processOutput then records the end time
        // for the average in close.
        sink->processOutput(nullptr);
    }
}

void EncoderSink::processOutput(AL_TBuffer* stream_buffer, int64_t captured_us) {
    // Reporting and queueing come before the buffer goes back, because the encoder may write new
    // data into it from then on.
    report_stream(stream_buffer, captured_us);
    if (stream_buffer) {
        if (!AL_Encoder_PutStreamBuffer(encoder_, stream_buffer))
            printf("stream %d: the encoder refused a stream buffer back\n", stream_);
    } else {
        end_ms_.store(wall_ms());
    }
}

void EncoderSink::report_stream(AL_TBuffer* stream_buffer, int64_t captured_us) {
    AL_ERR error = AL_Encoder_GetLastError(encoder_);
    if (error != AL_SUCCESS) puts(encoder_status_text(error));
    // -1 stands for an unknown picture type: no buffer, or a buffer without picture metadata.
    int picture_type = -1;
    if (stream_buffer) {
        auto* picture =
            reinterpret_cast<AL_TPictureMetaData*>(AL_Buffer_GetMetaData(stream_buffer, AL_META_TYPE_PICTURE));
        if (picture) picture_type = picture->eType;
        auto* rc = reinterpret_cast<AL_TRateCtrlMetaData*>(AL_Buffer_GetMetaData(stream_buffer, AL_META_TYPE_RATE_CTRL));
        if (rc && rc->bFilled)
            printf("NumBytes: %i, MinQP: %i, MaxQP: %i, NumSkip: %i, NumIntra: %i\n",
                   static_cast<int>(rc->tRateCtrlStats.uNumBytes), rc->tRateCtrlStats.iMinQP,
                   rc->tRateCtrlStats.iMaxQP, static_cast<int>(rc->tRateCtrlStats.uNumSkip),
                   static_cast<int>(rc->tRateCtrlStats.uNumIntra));
    }
    // The end of the stream is passed on too, as a null buffer with picture type -1.
    queue_encoded_stream(stream_, codec_, picture_type, stream_buffer, frame_queue::instance(), captured_us);
}

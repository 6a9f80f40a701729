// One VCU encoder channel per stream and capture run: the run's allocator and
// scheduler (vcu_context), and EncoderSink, which owns the channel, takes
// captured pictures and, on the channel's status thread, gives each picture
// back to its owner and queues the encoded access unit.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "platform/vcu/vcu.h"

// The allocator and the scheduler of one capture run.
struct vcu_context {
    vcu_context() = default;
    ~vcu_context() { destroy(); }
    vcu_context(const vcu_context&) = delete;
    vcu_context& operator=(const vcu_context&) = delete;

    // 0, or -1 after "Can't open DMA allocator." or "Failed to create MCU
    // scheduler.".
    int create();
    // The scheduler, then the allocator.
    void destroy();

    AL_IEncScheduler* scheduler = nullptr;
    AL_TAllocator* allocator = nullptr;
};

// Where captured pictures go.
class IFrameSink {
public:
    virtual ~IFrameSink() = default;
    // Submits a picture (null flushes) captured at `captured_us`
    // (CLOCK_MONOTONIC microseconds, 0 when not known); 0, or -1 when it was
    // refused.
    virtual int encode_frame(AL_TBuffer* picture, int64_t captured_us) = 0;
    virtual void close() = 0;
};

// Stream buffer pool of a channel; the caller frees pMetaData with
// AL_MetaData_Destroy. Size 0 when it would not fit 32 bits.
AL_TBufPoolConfig GetStreamBufPoolConfig(const AL_TEncSettings& settings, int layer);

class EncoderSink : public IFrameSink {
public:
    using release_fn = std::function<void(const AL_TBuffer*)>;

    EncoderSink() = default;
    ~EncoderSink() override;
    EncoderSink(const EncoderSink&) = delete;
    EncoderSink& operator=(const EncoderSink&) = delete;

    // The owner of the submitted pictures. Clearing it (empty function)
    // waits for a release in progress; no call comes after it.
    void set_release(release_fn release);

    // Creates the channel and gives it every stream buffer: 0 or -1.
    int init(int stream, int codec, const AL_TEncSettings& settings, AL_IEncScheduler* scheduler,
             AL_TAllocator* allocator);
    int encode_frame(AL_TBuffer* picture, int64_t captured_us) override;
    // Destroys the channel (pictures still in it come back first) and prints
    // the picture count and rate.
    void close() override;

    // End-of-encoding callback given to the channel (its status thread).
    static void on_encoded(void* sink, AL_TBuffer* stream_buffer, AL_TBuffer const* source);
    void processOutput(AL_TBuffer* stream_buffer, int64_t captured_us = 0);
    void report_stream(AL_TBuffer* stream_buffer, int64_t captured_us = 0);
    int StreamBufPoolInit(const AL_TEncSettings& settings, AL_TAllocator* allocator);

    int stream() const { return stream_; }
    int pictures() const { return pictures_.load(); }
    // True once the end of the stream came back after a flush.
    bool ended() const { return end_ms_.load() != 0; }

private:
    AL_HEncoder encoder_ = nullptr;
    BufPool stream_pool_;
    int stream_ = -1;
    int codec_ = 0;
    std::atomic<int> pictures_{0};
    int64_t start_ms_ = 0;
    std::atomic<int64_t> end_ms_{0};
    AL_TAllocator* allocator_ = nullptr;
    std::mutex release_lock_;
    release_fn release_;
    // Capture times of the pictures in the channel, taken back with them:
    // a picture's timestamp is its capture slot, however long it was coded.
    // The still picture of a run without signal is in it more than once.
    std::mutex captured_lock_;
    std::map<const AL_TBuffer*, std::deque<int64_t>> captured_;
};

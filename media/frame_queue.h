// The process-wide first-in-first-out queue between the media producers (the
// encoder channels' status threads, the audio capture thread) and the one
// consumer, the dispatcher on the main thread. A frame's bytes are copied
// once, when it is made; the queue and the dispatcher share them by
// reference.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "core/buffer.h"

// Media-frame type of a PCM block.
constexpr int32_t frame_type_audio = 50;
// Bytes of queued frames above which a video frame is refused.
constexpr int64_t frame_queue_video_limit = 0xc7fffff;
// Bytes of queued frames from which a PCM block is dropped.
constexpr int64_t frame_queue_audio_limit = 0x6400000;

// Microseconds of `bytes` of PCM of sources 1 and 2 (48 bytes are 125 µs),
// without overflow for any count.
int64_t audio_bytes_to_us(uint64_t bytes);

// Where the dispatcher hands each frame.
using frame_sink = std::function<void(const tuft::shared_buffer&)>;

class frame_queue {
public:
    frame_queue() = default;
    frame_queue(const frame_queue&) = delete;
    frame_queue& operator=(const frame_queue&) = delete;

    static frame_queue& instance();

    // Stamps the frame's pts (written back into `frame`) and queues a copy of
    // the record, unless the queue is over its video limit. Always 0. A
    // picture whose capture time is known (CLOCK_MONOTONIC microseconds, not
    // 0) is stamped at that time on the media clock, else at its arrival.
    int push_video_frame(tuft::shared_buffer& frame, int64_t captured_us = 0);
    // A parameter-set or other frame made from a copy of `size` bytes.
    int push_video_frame_copy(int channel, int type, const uint8_t* data, uint32_t size, int key);
    // One block of PCM of audio source 0..4. Sources 1 and 2 advance the
    // audio byte clock.
    void push_audio_frame(int source, const void* data, uint32_t size);

    // The audio byte clock in microseconds (48 bytes per 125 µs).
    int64_t audio_clock_us() const;
    // The media-clock time of a CLOCK_MONOTONIC instant (microseconds), as
    // the audio blocks show the two clocks to stand apart; false before the
    // first block of source 1 or 2.
    bool media_time_of(int64_t monotonic_us, int64_t& media_us) const;
    // The clock read when a block arrives (tests give their own).
    using monotonic_clock = int64_t (*)();
    void set_monotonic_clock(monotonic_clock clock) { monotonic_ = clock; }
    uint64_t audio_clock_bytes() const { return audio_clock_bytes_.load(); }

    // Drops every queued frame and zeroes the counters; the audio clock and
    // the last video pts stay.
    void clear();

    // Hands every frame to `sink` in arrival order until `run_flag` reads
    // false; a non-empty queue is drained before the flag is looked at again.
    // Frames left over at either end are dropped.
    void dispatch(const std::atomic<bool>* run_flag, const frame_sink& sink);

    // The oldest frame, waiting up to `wait` for one; false when none came.
    // The frame keeps counting against the limits until `done` is called.
    bool pop(tuft::shared_buffer& frame, std::chrono::microseconds wait);
    void done(const tuft::shared_buffer& frame);

    uint64_t size() const;
    int64_t audio_frames() const { return audio_frames_.load(); }
    int64_t video_frames() const { return video_frames_.load(); }
    int64_t audio_bytes() const { return audio_bytes_.load(); }
    int64_t video_bytes() const { return video_bytes_.load(); }
    // The pts stamped last on a picture of `channel` (0 before any).
    int64_t last_video_pts(int channel) const { return last_video_pts_[pts_slot(channel)].load(); }

private:
    void append(const tuft::shared_buffer& frame);
    static int pts_slot(int channel) { return channel == 0 || channel == 1 ? channel : 2; }

    mutable std::mutex lock_;
    std::condition_variable ready_;
    std::deque<tuft::shared_buffer> list_;
    std::atomic<int64_t> audio_frames_{0};
    std::atomic<int64_t> video_frames_{0};
    std::atomic<int64_t> audio_bytes_{0};
    std::atomic<int64_t> video_bytes_{0};
    // One per encoder channel (a third for any other): a parameter-set frame
    // takes the time of its own stream's last picture, never the other
    // stream's, whose smoother may stand hundreds of milliseconds apart.
    std::atomic<int64_t> last_video_pts_[3] = {{0}, {0}, {0}};
    std::atomic<uint64_t> audio_clock_bytes_{0};
    // CLOCK_MONOTONIC minus the audio byte clock, as the most timely block
    // showed it: a block handed over late shows a larger gap, so the gap
    // only grows slowly (clock drift) and shrinks at once.
    std::atomic<int64_t> clock_gap_us_{0};
    std::atomic<bool> clock_gap_known_{false};
    monotonic_clock monotonic_ = nullptr;
};

// The process-wide queue's operations.
int push_video_frame(tuft::shared_buffer& frame, int64_t captured_us = 0);
int push_video_frame_copy(int channel, int type, const uint8_t* data, uint32_t size, int key);
void push_audio_frame(int source, const void* data, uint32_t size);
void clear_frame_queue();
// The media clock in microseconds.
int64_t audio_clock_us();
// Runs the dispatcher of the process-wide queue on the calling thread until
// the flag reads false: PCM to the audio encoders, video to the stream
// outputs' fan-out (or to the sink set below).
void dispatch_frames(const std::atomic<bool>* run_flag);

// Replaces the fan-out of dispatch_frames with `sink` (tests and debug
// dumps); an empty sink restores it.
void set_dispatch_sink(frame_sink sink);

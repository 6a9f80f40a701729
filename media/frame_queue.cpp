/*
 * Holds encoded video and PCM blocks in arrival order for one dispatcher, and stamps them on a
 * media clock that advances with the bytes of audio received. push_audio_frame moves that clock
 * and tracks its gap to CLOCK_MONOTONIC; push_video_frame uses the gap to turn a capture time into
 * a pts. Popping a frame does not release its share of the byte counters: that happens in done(),
 * so both limits also cover the frame being delivered.
 */
#include "media/frame_queue.h"

#include <stdio.h>
#include <time.h>

#include <algorithm>

#include "core/runtime_stats.h"
#include "media/audio_encoders.h"
#include "outputs/frame_fanout.h"

namespace {

// How long the dispatcher sleeps on an empty queue before it looks at the
// run flag again.
constexpr std::chrono::milliseconds dispatcher_wait{10};

// Used both when a frame is queued and when it is done, so the same amount is added and taken
// away.
int64_t frame_length(const tuft::shared_buffer& f) { return static_cast<uint32_t>(f.size()); }

int64_t monotonic_now_us() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// How far the gap between the clocks may grow per audio block (about 140
// blocks a second): far more than two crystals drift apart, far less than
// a scheduling delay.
constexpr int64_t clock_gap_creep_us = 1;

void fan_out(const tuft::shared_buffer& f) {
    if (f.type == frame_type_audio) {
        fanout_audio_input(f);
        return;
    }
    fanout_video_frame(f.channel, f.type, f.data(), static_cast<int>(f.size()), f.key, f.pts);
}

std::mutex& sink_lock() {
    // Built on first use, so set_dispatch_sink works whatever the order of static initialisation.
    static std::mutex m;
    return m;
}

frame_sink& dispatch_sink() {
    static frame_sink s;
    return s;
}

}  // namespace

// For 100 bytes, q = 2 and r = 4 give 250 + 10 = 260 µs, rounded down.
int64_t audio_bytes_to_us(uint64_t bytes) {
    // Split so that no product overflows.
    uint64_t q = bytes / 48, r = bytes % 48;
    return static_cast<int64_t>(q * 125 + r * 125 / 48);
}

frame_queue& frame_queue::instance() {
    static frame_queue q;
    return q;
}

void frame_queue::append(const tuft::shared_buffer& frame) {
    {
        // Counted under the lock that clear() zeroes them under, so a frame
        // queued while the queue is cleared is either gone or counted.
        std::lock_guard<std::mutex> g(lock_);
        if (frame.type == frame_type_audio) {
            audio_frames_.fetch_add(1);
            audio_bytes_.fetch_add(frame_length(frame));
        } else {
            video_frames_.fetch_add(1);
            video_bytes_.fetch_add(frame_length(frame));
        }
        list_.push_back(frame);
    }
    // Notified after the lock is released, so the woken dispatcher does not run straight into a
    // held mutex.
    ready_.notify_one();
}

int frame_queue::push_video_frame(tuft::shared_buffer& frame, int64_t captured_us) {
    int64_t media_us = 0;
    if (frame.key == 2) {
        // A parameter-set frame is no picture of its own: it repeats the last pts and leaves the
        // smoother alone.
        frame.pts = last_video_pts_[pts_slot(frame.channel)].load();
    } else if (captured_us != 0 && media_time_of(captured_us, media_us)) {
        frame.pts = smooth_video_pts_at(frame.channel, media_us);
        last_video_pts_[pts_slot(frame.channel)].store(frame.pts);
    } else {
        frame.pts = smooth_video_pts(frame.channel);
        last_video_pts_[pts_slot(frame.channel)].store(frame.pts);
    }
    // The check comes after the stamping, so a dropped picture still advances its channel's
    // smoother and last pts. PCM is already dropped from 0x6400000 bytes, about half this limit,
    // so a growing backlog sheds audio before video.
    if (audio_bytes_.load() + video_bytes_.load() > frame_queue_video_limit) {
        puts("error drop video !!!");
        return 0;
    }
    append(frame);
    return 0;
}

int frame_queue::push_video_frame_copy(int channel, int type, const uint8_t* data, uint32_t size, int key) {
    tuft::shared_buffer frame;
    // A frame whose bytes cannot be had is dropped (the buffer printed why).
    if (!frame.assign(data, size)) return 0;
    frame.channel = channel;
    frame.type = type;
    frame.key = key;
    return push_video_frame(frame);
}

void frame_queue::push_audio_frame(int source, const void* data, uint32_t size) {
    // The clock moves before the block is stamped, so a block of source 1 or 2 carries the time of
    // its end. It also moves for blocks dropped further down, otherwise media time would fall
    // behind the capture. Other sources read the clock without advancing it.
    if (source == 1 || source == 2) audio_clock_bytes_.fetch_add(size);
    int64_t pts = audio_clock_us();
    if (source == 1 || source == 2) {
        // The block's last sample was taken at or before now. One thread
        // delivers these blocks, so plain loads and stores do.
        int64_t gap = (monotonic_ ? monotonic_() : monotonic_now_us()) - pts;
        // With a known gap of 5000 µs, a late block showing 25000 raises it only to 5001, while
        // one showing 4990 lowers it to 4990 at once. A single delayed block therefore hardly
        // shifts the video timestamps.
        int64_t known = clock_gap_us_.load();
        if (!clock_gap_known_.load() || gap < known) clock_gap_us_.store(gap);
        else clock_gap_us_.store(known + std::min(gap - known, clock_gap_creep_us));
        // Set after the gap itself, so media_time_of never uses a gap that was not measured.
        clock_gap_known_.store(true);
    }
    stats_audio_frame(source, pts);
    tuft::shared_buffer frame;
    if (!frame.assign(data, size)) return;
    if (audio_bytes_.load() + video_bytes_.load() >= frame_queue_audio_limit) return;
    frame.channel = source;
    frame.type = frame_type_audio;
    frame.key = 0;
    frame.pts = pts;
    append(frame);
}

int64_t frame_queue::audio_clock_us() const { return audio_bytes_to_us(audio_clock_bytes_.load()); }

bool frame_queue::media_time_of(int64_t monotonic_us, int64_t& media_us) const {
    if (!clock_gap_known_.load()) return false;
    // With a gap of 5000 µs, an instant of 1005000 becomes media time 1000000.
    media_us = monotonic_us - clock_gap_us_.load();
    return true;
}

void frame_queue::clear() {
    // Declared outside the locked block so that the frames are released after the lock is, without
    // holding up the producers.
    std::deque<tuft::shared_buffer> dropped;
    {
        std::lock_guard<std::mutex> g(lock_);
        dropped.swap(list_);
        audio_frames_.store(0);
        video_frames_.store(0);
        audio_bytes_.store(0);
        video_bytes_.store(0);
    }
}

uint64_t frame_queue::size() const {
    std::lock_guard<std::mutex> g(lock_);
    return list_.size();
}

bool frame_queue::pop(tuft::shared_buffer& frame, std::chrono::microseconds wait) {
    std::unique_lock<std::mutex> g(lock_);
    // The predicate guards against spurious wake-ups. A zero wait skips this and only takes what
    // is already queued.
    if (list_.empty() && wait.count() > 0) ready_.wait_for(g, wait, [this] { return !list_.empty(); });
    if (list_.empty()) return false;
    frame = std::move(list_.front());
    list_.pop_front();
    return true;
}

// Must be called once for each popped frame, with its type and size unchanged, or the counters
// drift and the limits act at the wrong level.
void frame_queue::done(const tuft::shared_buffer& frame) {
    if (frame.type == frame_type_audio) {
        audio_frames_.fetch_sub(1);
        audio_bytes_.fetch_sub(frame_length(frame));
    } else {
        video_frames_.fetch_sub(1);
        video_bytes_.fetch_sub(frame_length(frame));
    }
}

void frame_queue::dispatch(const std::atomic<bool>* run_flag, const frame_sink& sink) {
    clear();
    while (run_flag->load()) {
        tuft::shared_buffer frame;
        if (!pop(frame, dispatcher_wait)) continue;
        do {
            sink(frame);
            done(frame);
        } while (pop(frame, std::chrono::microseconds(0)));
    }
    clear();
}

int push_video_frame(tuft::shared_buffer& frame, int64_t captured_us) {
    return frame_queue::instance().push_video_frame(frame, captured_us);
}

int push_video_frame_copy(int channel, int type, const uint8_t* data, uint32_t size, int key) {
    return frame_queue::instance().push_video_frame_copy(channel, type, data, size, key);
}

void push_audio_frame(int source, const void* data, uint32_t size) {
    frame_queue::instance().push_audio_frame(source, data, size);
}

void clear_frame_queue() { frame_queue::instance().clear(); }

int64_t audio_clock_us() { return frame_queue::instance().audio_clock_us(); }

namespace {
// The statistics' bit-rate windows run on the audio byte clock.
[[maybe_unused]] const bool stats_clock_registered = (set_stats_source_clock(&audio_clock_us), true);
}  // namespace

void set_dispatch_sink(frame_sink sink) {
    std::lock_guard<std::mutex> g(sink_lock());
    dispatch_sink() = std::move(sink);
}

void dispatch_frames(const std::atomic<bool>* run_flag) {
    frame_sink sink;
    {
        std::lock_guard<std::mutex> g(sink_lock());
        // The sink is copied so that the lock is not held for the whole run; a sink set later
        // takes effect at the next dispatch_frames call.
        sink = dispatch_sink();
    }
    frame_queue::instance().dispatch(run_flag, sink ? sink : frame_sink(fan_out));
}

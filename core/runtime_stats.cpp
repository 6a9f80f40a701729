/*
 * Gathers frame counts, timestamps and bitrates in one shared object and evens out video
 * timestamps. stats_video_frame fills the bitrate window that stats_video_bitrate reads;
 * stats_frame_interval sets the frame length and jitter that bound the steps of
 * smooth_video_pts_at. The fields are accessed as relaxed atomics, so each value is whole by
 * itself but a group of them is not updated as one. Functions that load and later store a field
 * count on one caller at a time per stream.
 */
#include "core/runtime_stats.h"

#include <stdio.h>

#include <cstdlib>

#include "core/pipeline.h"

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

std::atomic<stats_clock_fn> media_clock{nullptr};
std::atomic<stats_clock_fn> source_clock{nullptr};

// The media clock wins over the source clock; with neither set, the time is 0.
int64_t media_now() {
    stats_clock_fn f = media_clock.load(relaxed);
    if (!f) f = source_clock.load(relaxed);
    return f ? f() : 0;
}

bool valid_stream(int stream) { return stream >= 0 && stream < stats_video_streams; }
bool valid_source(int source) { return source >= 0 && source < stats_audio_sources; }

}  // namespace

runtime_stats::runtime_stats() {
    for (auto& v : video_pts) v.store(0, relaxed);
    for (auto& v : audio_pts) v.store(0, relaxed);
    for (auto& v : video_frames) v.store(0, relaxed);
    for (auto& v : audio_frames) v.store(0, relaxed);
    // The stream's own index, which the jump message prints.
    for (int i = 0; i < stats_video_streams; ++i) rate[i].channel.store(i, relaxed);
}

runtime_stats& stats() {
    static runtime_stats s;
    return s;
}

void set_stats_clock(stats_clock_fn clock) { media_clock.store(clock); }

void set_stats_source_clock(stats_clock_fn clock) { source_clock.store(clock); }

void stats_video_frame(int stream, int64_t pts, uint32_t bytes) {
    if (!valid_stream(stream)) return;
    runtime_stats& s = stats();
    // A pts of 0 still counts the frame below but leaves the bitrate window alone.
    if (pts != 0) {
        bitrate_window& w = s.bitrate[stream];
        uint64_t total = w.window_bytes.load(relaxed) + bytes;
        int64_t d = pts - w.window_start.load(relaxed);
        const int64_t rate = clock_rate();
        // The window closes after more than 3 seconds of pts. With d = 3200000 and 1600000 bytes,
        // seconds is cut to 3 and the result is 533333 bytes per second.
        if (d > 3 * rate) {
            int64_t seconds = d / rate;  // at least 3
            w.bytes_per_second.store(static_cast<uint32_t>(total / static_cast<uint64_t>(seconds)), relaxed);
            // The closing frame was counted in the old window; its pts starts the next one, which
            // begins empty.
            total = 0;
            w.window_start.store(pts, relaxed);
        }
        w.window_bytes.store(total, relaxed);
    }
    s.video_pts[stream].store(pts, relaxed);
    s.video_frames[stream].fetch_add(1, relaxed);
}

uint32_t stats_video_bitrate(int stream) {
    if (!valid_stream(stream)) return 0;
    const bitrate_window& w = stats().bitrate[stream];
    // When no window has closed for over 5 seconds the rate reads 0, so a stalled stream does not
    // keep showing its last value. This needs frame pts and media_now to run on the same clock.
    if (media_now() - w.window_start.load(relaxed) > 5 * static_cast<int64_t>(clock_rate())) return 0;
    return w.bytes_per_second.load(relaxed);
}

void stats_frame_interval(int stream, double fps) {
    if (!valid_stream(stream)) return;
    pts_smoother& r = stats().rate[stream];
    if (fps < 0.1) {
        // The capture run ended: the next pictures start the smoother afresh.
        r.fps.store(0, relaxed);
        r.fps100.store(0, relaxed);
        r.frame_us.store(0, relaxed);
        r.last_pts.store(0, relaxed);
        r.jitter.store(0, relaxed);
        return;
    }
    uint32_t c = static_cast<uint32_t>(fps * 100);
    r.fps.store(fps, relaxed);
    uint32_t old_fps100 = r.fps100.load(relaxed);
    // The first rate after a reset is only noted. frame_us stays 0, so the smoother keeps its wide
    // limits until a second rate arrives.
    if (old_fps100 == 0) {
        r.fps100.store(c, relaxed);
        return;
    }
    uint32_t u = static_cast<uint32_t>(clock_rate() / fps);
    uint32_t old_us = r.frame_us.load(relaxed);
    // On the second call there is no earlier frame length, so delta, and with it the jitter, is 0.
    int64_t delta = old_us != 0 ? static_cast<int64_t>(old_us) - u : 0;
    r.frame_us.store(u, relaxed);
    uint32_t moved = c > old_fps100 ? c - old_fps100 : old_fps100 - c;
    // A change of at most 0.01 fps counts as steady. Going from 25 to 24 fps moves c from 2500 to
    // 2400 and u from 40000 to 41666, which gives a jitter of 1666.
    r.jitter.store(moved > 1 ? static_cast<int32_t>(std::llabs(delta)) : 0, relaxed);
    r.fps100.store(c, relaxed);
}

int stats_pts_status(int stream, uint32_t& fps100, int& stable) {
    if (!valid_stream(stream)) {
        fps100 = 0;
        stable = 0;
        return 0;
    }
    const pts_smoother& r = stats().rate[stream];
    fps100 = r.fps100.load(relaxed);
    // Zero jitter reads as stable even before any rate is known; fps100 is 0 then.
    stable = r.jitter.load(relaxed) == 0 ? 1 : 0;
    return stable;
}

int64_t smooth_video_pts(int stream) { return smooth_video_pts_at(stream, media_now()); }

int64_t smooth_video_pts_at(int stream, int64_t now) {
    if (!valid_stream(stream)) return now;
    pts_smoother& r = stats().rate[stream];
    int64_t last = r.last_pts.load(relaxed);
    // Zero stands for "no picture yet": the first timestamp passes through unchanged and becomes
    // the base for later steps.
    if (last == 0) {
        r.last_pts.store(now, relaxed);
        return now;
    }
    int64_t step = now - last;
    int64_t frame = r.frame_us.load(relaxed);
    if (frame == 0) {
        // No steady rate known yet: keep the steps plausible.
        if (step < 5000) step = 5000;
        if (step > 100000) step = 100000;
    } else {
        int32_t jitter = r.jitter.load(relaxed);
        int64_t tolerance = jitter == 0 ? 50 : 2000;
        int64_t limit = jitter == 0 ? 10 : 20;
        // A gap this many frames long, in either direction, is taken as a real jump and the output
        // restarts at now. At a steady 40000 us, a step of 400000 gives 10 and jumps, while 399999
        // gives 9 and is clamped.
        if (std::llabs(step / frame) >= limit) {
            fprintf(stderr, "error jump chn%d pts_diff:%lld fps_diff:%d.\n", r.channel.load(relaxed),
                    static_cast<long long>(step), jitter);
            r.last_pts.store(now, relaxed);
            return now;
        }
        // At a steady 40000 us, a step of 47000 is cut to 40050. The missing 6950 is not lost:
        // last_pts keeps the smoothed value, so the next step is measured from there and makes it
        // up gradually.
        if (step < frame - tolerance) step = frame - tolerance;
        else if (step > frame + tolerance) step = frame + tolerance;
    }
    int64_t pts = last + step;
    r.last_pts.store(pts, relaxed);
    return pts;
}

uint32_t stats_audio_frame(int source, int64_t pts) {
    if (!valid_source(source)) return 0;
    runtime_stats& s = stats();
    s.audio_pts[source].store(pts, relaxed);
    // fetch_add returns the count before this frame, so adding 1 includes it.
    return s.audio_frames[source].fetch_add(1, relaxed) + 1;
}

uint32_t stats_audio_frame_count(int source) {
    return valid_source(source) ? stats().audio_frames[source].load(relaxed) : 0;
}

uint32_t stats_video_frames(int stream) {
    return valid_stream(stream) ? stats().video_frames[stream].load(relaxed) : 0;
}

int64_t stats_video_pts(int stream) { return valid_stream(stream) ? stats().video_pts[stream].load(relaxed) : 0; }

int64_t stats_audio_pts(int source) { return valid_source(source) ? stats().audio_pts[source].load(relaxed) : 0; }

// Leaves the channel numbers and both clocks in place. The fields are cleared one by one, so a
// reader at the same moment can see old and cleared values mixed.
void stats_reset() {
    runtime_stats& s = stats();
    for (auto& v : s.video_pts) v.store(0, relaxed);
    for (auto& v : s.audio_pts) v.store(0, relaxed);
    for (auto& v : s.video_frames) v.store(0, relaxed);
    for (auto& v : s.audio_frames) v.store(0, relaxed);
    for (auto& r : s.rate) {
        r.fps.store(0, relaxed);
        r.fps100.store(0, relaxed);
        r.frame_us.store(0, relaxed);
        r.last_pts.store(0, relaxed);
        r.jitter.store(0, relaxed);
    }
    for (auto& w : s.bitrate) {
        w.window_bytes.store(0, relaxed);
        w.window_start.store(0, relaxed);
        w.bytes_per_second.store(0, relaxed);
    }
}

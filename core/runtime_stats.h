// Per-stream media counters, bit-rate windows, the capture frame rate and the
// video timestamp smoother. Written on the frame paths without locks: every
// field is a relaxed atomic, so a reader sees each field whole but may see
// fields of one record from different updates.
#pragma once
#include <atomic>
#include <cstdint>

constexpr int stats_video_streams = 2;
constexpr int stats_audio_sources = 5;

struct pts_smoother {
    std::atomic<double> fps{0};          // last measured capture rate
    std::atomic<uint32_t> fps100{0};     // fps * 100 truncated; 0: none yet
    std::atomic<uint32_t> frame_us{0};   // expected frame duration; 0 until the second measurement
    std::atomic<int64_t> last_pts{0};    // last timestamp handed out; 0: none
    std::atomic<int32_t> channel{0};     // stream index, for messages
    std::atomic<int32_t> jitter{0};      // |change of frame_us| at a rate change, else 0
};

struct bitrate_window {
    std::atomic<uint64_t> window_bytes{0};
    std::atomic<int64_t> window_start{0};
    std::atomic<uint32_t> bytes_per_second{0};
};

struct runtime_stats {
    runtime_stats();
    std::atomic<int64_t> video_pts[stats_video_streams];
    std::atomic<int64_t> audio_pts[stats_audio_sources];
    std::atomic<uint32_t> video_frames[stats_video_streams];
    std::atomic<uint32_t> audio_frames[stats_audio_sources];
    pts_smoother rate[stats_video_streams];
    bitrate_window bitrate[stats_video_streams];
};

runtime_stats& stats();

// Every video frame passed to the outputs of `stream`, JPEG pictures included.
void stats_video_frame(int stream, int64_t pts, uint32_t bytes);
// Bytes per second of the last closed window; 0 once the media clock is more
// than 5 s past the window's start.
uint32_t stats_video_bitrate(int stream);
// Measured capture rate (every 500 frames); below 0.1 ends the run's rate.
void stats_frame_interval(int stream, double fps);
// fps100 of the stream and 1 when its rate is stable (jitter 0); returns the flag.
int stats_pts_status(int stream, uint32_t& fps100, int& stable);
// Timestamp for the picture of `stream` being queued now.
int64_t smooth_video_pts(int stream);
// The same for a picture captured at `media_us` on the media clock: the
// steps follow the pictures' capture slots, not how late each came out of
// its encoder.
int64_t smooth_video_pts_at(int stream, int64_t media_us);
// Every PCM block of `source`; returns the new count.
uint32_t stats_audio_frame(int source, int64_t pts);
uint32_t stats_audio_frame_count(int source);
uint32_t stats_video_frames(int stream);
int64_t stats_video_pts(int stream);
int64_t stats_audio_pts(int source);
// Everything to 0 except the channel numbers; before every pipeline pass.
void stats_reset();

// The media clock the statistics read: the source the frame queue registers
// (its audio byte clock), unless a test replaces it; null restores it.
using stats_clock_fn = int64_t (*)();
void set_stats_clock(stats_clock_fn clock);
// Registered once by the media layer; 0 is read until then.
void set_stats_source_clock(stats_clock_fn clock);

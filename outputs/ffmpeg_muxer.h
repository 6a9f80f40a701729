// The output multiplexer built on libavformat: MPEG-TS, FLV, RTP, RTSP, HLS
// and MP4 outputs with custom write callbacks or URLs.
#pragma once
#include <memory>

#include "outputs/i_muxer.h"

struct AVFormatContext;
struct AVStream;
struct AVPacket;
struct AVDictionary;

class ffmpeg_muxer : public i_muxer {
public:
    ffmpeg_muxer();
    ~ffmpeg_muxer() override;
    ffmpeg_muxer(const ffmpeg_muxer&) = delete;
    ffmpeg_muxer& operator=(const ffmpeg_muxer&) = delete;

    int open(const muxer_config& config) override;
    int write_video(const uint8_t* bytes, int length, int kind, int64_t pts) override;
    int write_audio(const uint8_t* bytes, int length, int64_t pts) override;
    int write_data(const uint8_t* bytes, int length) override;
    int flush() override;

    // Adds the video stream of `codec_id` (an AVCodecID); 0 without a stream
    // on an audio-only output, -1 when it cannot be made.
    int add_video_stream(int codec_id);

    // False when the header could not be written: every write then fails and
    // no trailer is written.
    bool header_written() const { return header_ok_; }
    AVFormatContext* context() const { return context_; }

private:
    int open_output(const char* format_name);
    void add_audio_stream();
    void set_options(AVDictionary** options);
    int write_packet(AVStream* stream, const uint8_t* bytes, int length, int64_t dts,
                     int64_t duration, bool key);
    void release();

    AVFormatContext* context_ = nullptr;
    AVStream* video_stream_ = nullptr;
    AVStream* audio_stream_ = nullptr;
    AVStream* data_stream_ = nullptr;
    int audio_codec_id_;
    muxer_config config_;
    bool header_ok_ = false;
    bool own_io_ = false;  // custom I/O context to free
    AVPacket* packet_ = nullptr;
    int64_t last_video_dts_ = 0;
    int64_t last_audio_dts_ = 0;
    int64_t time_origin_ = 0;
    int64_t last_video_time_ = 0;
    int64_t last_audio_time_ = 0;
};

// While one lives on a thread, the packets of that thread's ffmpeg_muxers
// whose bytes lie inside the frame share one reference-counted copy of it
// (made at the first such packet), instead of libavformat copying the frame
// once per output.
class shared_frame_scope {
public:
    shared_frame_scope(const uint8_t* bytes, int length);
    ~shared_frame_scope();
    shared_frame_scope(const shared_frame_scope&) = delete;
    shared_frame_scope& operator=(const shared_frame_scope&) = delete;

private:
    // An enclosing scope's frame, restored at the end.
    const uint8_t* outer_bytes_;
    int outer_length_;
    void* outer_copy_;
};

// While one lives with `on` set, FFmpeg's log lines of this thread are not
// printed: the output's failure was reported already in this pass.
class ffmpeg_quiet_scope {
public:
    explicit ffmpeg_quiet_scope(bool on);
    ~ffmpeg_quiet_scope();
    ffmpeg_quiet_scope(const ffmpeg_quiet_scope&) = delete;
    ffmpeg_quiet_scope& operator=(const ffmpeg_quiet_scope&) = delete;

private:
    bool before_;
};

// A new, unopened ffmpeg_muxer (runs ffmpeg_global_init first when due).
std::unique_ptr<i_muxer> make_ffmpeg_muxer();
// FFmpeg's log level and network start-up, once.
void ffmpeg_global_init();

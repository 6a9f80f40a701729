// One output multiplexer and the configuration it is opened with.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Output types.
enum : int32_t {
    output_ts = 0,         // transport stream through a write callback
    output_hls_ts = 1,     // transport stream cut into HLS segments
    output_flv = 2,        // FLV through a write callback
    output_rtmp = 3,       // FLV pushed to an RTMP URL
    output_rtp_video = 4,
    output_rtp_audio = 5,
    output_rtp_ts = 6,     // RTP carrying the transport stream
    output_rtsp_push = 7,  // RTSP push to a URL
    output_hls_fmp4 = 8,   // HLS with fragmented-MP4 segment files
    output_fmp4 = 9,       // fragmented MP4 through a write callback
};

// Frame kinds given to write_video.
enum : int {
    frame_picture = 0,
    frame_key = 1,
    frame_header = 2,   // parameter sets; opens an output, never written to one
    frame_opening = 10,
};

struct muxer_config {
    int32_t enabled = 0;
    int32_t stream_index = 0;
    int32_t output_type = 0;
    int32_t video_codec = 0;    // 96 H.264, 265 H.265, 1002 JPEG
    int32_t audio_codec = 0;    // audio selector
    int32_t width = 0;
    int32_t height = 0;
    int32_t frame_rate = 0;
    int32_t video_bitrate = 0;  // bit/s
    int32_t audio_enabled = 0;
    int32_t sample_rate = 0;
    int32_t channels = 0;
    int32_t audio_bitrate = 0;  // bit/s
    int32_t audio_only = 0;
    int32_t ts_mux_rate = 0;    // kbit/s; 0 variable
    int32_t ts_write_size = 0;  // bytes per write of the TS callback
    int32_t video_pid = 0;
    int32_t audio_pid = 0;
    std::vector<uint8_t> video_header;
    std::vector<uint8_t> audio_config;
    std::string url;
    // A failure of this output was printed already in this pass: open
    // prints none (FFmpeg's lines included).
    int32_t quiet = 0;
};

class i_muxer {
public:
    virtual ~i_muxer() = default;  // ends the output (trailer)
    // 0 on success, -1 on failure.
    virtual int open(const muxer_config& config) = 0;
    virtual int write_video(const uint8_t* bytes, int length, int kind, int64_t pts) = 0;
    virtual int write_audio(const uint8_t* bytes, int length, int64_t pts) = 0;
    virtual int write_data(const uint8_t* bytes, int length) = 0;
    // 0, or -1 when not open.
    virtual int flush() = 0;
};

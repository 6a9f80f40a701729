// One FFmpeg audio encoder context as the audio encoder slots use it: opened
// stereo at a rate and bit rate, fed one frame at a time, one packet out per
// frame.
#pragma once
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
}

struct ffmpeg_audio_encoder {
    ffmpeg_audio_encoder() = default;
    ~ffmpeg_audio_encoder() { close(); }
    ffmpeg_audio_encoder(const ffmpeg_audio_encoder&) = delete;
    ffmpeg_audio_encoder& operator=(const ffmpeg_audio_encoder&) = delete;

    bool is_open() const { return context != nullptr; }
    // Finds the encoder by name and opens it stereo. 0, or -1 after printing
    // what failed (the context stays empty).
    int open(const char* encoder_name, int profile, AVSampleFormat format, int64_t bit_rate, int sample_rate);
    // Sends one frame of `samples` samples (interleaved: planes[0]; planar:
    // one plane a channel) and receives one packet, of which at most `room`
    // bytes are copied to `out`. Returns the bytes copied, or -1 after
    // printing "enc(<line>):<label> avcodec_..._frame|packet <error>".
    int encode(const void* const* planes, int samples, uint8_t* out, int room, const char* label, int send_line,
               int receive_line);
    void close();

    AVCodecContext* context = nullptr;
    int frame_size2 = 0;  // the context's frame size × 2
};

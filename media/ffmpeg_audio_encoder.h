// One FFmpeg audio encoder context as the audio encoder slots use it: opened
// stereo at a rate and bit rate, fed one frame at a time. The frame and the
// packet are made once at open, so encoding allocates nothing of its own.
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
    // Finds the encoder by name and opens it stereo, with timestamps counted
    // in samples. 0, or -1 after printing what failed (the context stays
    // empty).
    int open(const char* encoder_name, int profile, AVSampleFormat format, int64_t bit_rate, int sample_rate);
    // Sends one frame of frame_size samples (interleaved: planes[0]; planar:
    // one plane a channel) stamped `pts` (in samples). 0, or -1 after
    // printing "enc(<line>):<label> avcodec_send_frame <error>".
    int send(const void* const* planes, int64_t pts, const char* label, int line);
    // Takes the next packet the encoder has ready into `packet`: 1 when one
    // came, 0 when the encoder wants more input (its start-up delay), -1
    // after printing "enc(<line>):<label> avcodec_receive_packet <error>".
    int receive(const char* label, int line);
    void close();

    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;    // frame_size samples, reused for every send
    AVPacket* packet = nullptr;  // the packet receive() took
    int frame_size2 = 0;         // the context's frame size × 2
};

// One audio encoder slot: converts the PCM of its source to the slot's
// output rate, stages it, cuts codec frames, runs the stream's gain and noise
// processing on each and encodes it with the slot's codec. Runs on the
// dispatcher's thread only.
#pragma once
#include <cstdint>
#include <memory>

#include "core/circular_buffer.h"
#include "media/aac_encoder.h"
#include "media/audio_drift.h"
#include "media/audio_preprocess.h"
#include "media/audio_output.h"
#include "media/audio_resampler.h"
#include "media/ffmpeg_audio_encoder.h"

struct SwrContext;

// Codec selectors (aenc_codec).
enum : uint32_t {
    audio_selector_aac = 0,
    audio_selector_aac_2048 = 1,
    audio_selector_aac_2048_mono = 2,
    audio_selector_mp3 = 4,
    audio_selector_mp2 = 6,
    audio_selector_ac3 = 7,
    audio_selector_alaw = 8,
    audio_selector_ulaw = 9,
    audio_selector_opus = 10,
};

// Most samples a staged frame holds (G.711 takes output rate / 50).
constexpr int audio_max_frame_samples = 4096;
// Bytes of output room for one frame: AAC and G.711.
constexpr int audio_output_room = 8192;

// Samples per channel in one frame of a selector; 0 when nothing is encoded.
int audio_frame_samples(uint32_t selector, uint32_t output_rate);
// The libaacenc encode mode a selector opens.
int aac_encode_mode(uint32_t selector);
// Rounds a bit rate up onto the MPEG audio rates 32..320 kbit/s (in place);
// rates outside that range keep their kbit/s. Prints "mp3:%d".
void snap_mp3_bitrate(uint32_t& bit_rate);

class audio_encoder {
public:
    audio_encoder() = default;
    ~audio_encoder();
    audio_encoder(const audio_encoder&) = delete;
    audio_encoder& operator=(const audio_encoder&) = delete;

    void open(int stream, uint32_t input_rate, uint32_t output_rate, uint32_t bit_rate, uint32_t selector);
    // One PCM block of length / 4 stereo sample words; `pts` is the media
    // clock (µs) just after its last sample. Each encoded frame is stamped
    // with the time of its own first sample.
    void encode(const uint8_t* data, int length, int64_t pts);
    // Gain and noise processing of one frame of sample words, in place.
    void process_pcm(uint8_t* data, int length);
    // One staged frame of 1536 sample words whose first sample is at `pts`.
    void encode_ac3(const uint8_t* data, int length, int64_t pts);
    // Opens the AC3 context and its converter; 0, or -1 on failure.
    int open_ffmpeg(uint32_t bit_rate, uint32_t sample_rate);
    // Frees the FFmpeg contexts and the converter, empties the staging.
    void reset();

    // The Opus extra data when the slot encodes Opus and it fits in *size.
    int opus_extradata(uint8_t* destination, int* size) const;

    uint32_t selector() const { return selector_; }
    uint32_t output_rate() const { return output_rate_; }
    int stream() const { return stream_; }
    const audio_resampler& resampler() const { return resampler_; }
    audio_resampler& resampler() { return resampler_; }
    audio_drift& drift() { return drift_; }
    const circular_buffer& staging() const { return staging_; }
    const aac_encoder& aac() const { return aac_; }
    bool codec_open(uint32_t selector) const;
    // The working buffers exist (made at the first open).
    bool buffers_ready() const { return resampled_ != nullptr; }
    const audio_preprocessor& left() const { return left_; }
    const audio_preprocessor& right() const { return right_; }

private:
    bool make_buffers();
    void encode_frame(uint8_t* frame, int length, int64_t pts);
    void encode_aac(const uint8_t* frame, int length, int64_t pts);
    // Sends one frame and passes on every packet the encoder has ready, each
    // stamped from its own timestamp (which counts the encoder's delay).
    void encode_ffmpeg(ffmpeg_audio_encoder& codec, const void* const* planes, int room, const char* label,
                       int send_line, int receive_line, audio_codec kind, int64_t pts);
    void split(const uint8_t* frame, int samples);
    void free_converter();

    circular_buffer staging_;
    audio_resampler resampler_;
    audio_drift drift_{};  // for the drift controller; nothing drives it
    uint32_t output_rate_ = 44100;
    uint32_t selector_ = 0;
    aac_encoder aac_;
    ffmpeg_audio_encoder mp3_, mp2_, opus_, ac3_;
    int64_t next_sample_ = 0;  // frame timestamp for the FFmpeg encoders, in samples
    SwrContext* ac3_converter_ = nullptr;
    std::unique_ptr<float[]> ac3_left_, ac3_right_;
    int ac3_room_ = 0;  // samples each float buffer holds
    bool mu_law_ = false;
    int stream_ = 0;
    audio_preprocessor left_, right_;

    // Working buffers, made once at the first open so that encoding a block
    // allocates nothing.
    std::unique_ptr<uint32_t[]> resampled_;  // audio_resampler::max_output words
    std::unique_ptr<uint8_t[]> frame_;       // one staged frame
    std::unique_ptr<int16_t[]> left_plane_, right_plane_;
    std::unique_ptr<uint8_t[]> output_;       // audio_output_room bytes
    std::unique_ptr<uint8_t[]> aac_pending_;  // 512-sample frames gathered for a 1024-sample AAC frame
    int aac_pending_bytes_ = 0;
    int64_t aac_pending_pts_ = 0;
};

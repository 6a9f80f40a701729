// One audio encoder slot: converts the PCM of its source to the slot's
// output rate, stages it, cuts codec frames, runs the stream's gain and noise
// processing on each and encodes it with the slot's codec. Runs on the
// dispatcher's thread only.
#pragma once
#include <cstdint>
#include <vector>

#include "core/circular_buffer.h"
#include "media/aac_encoder.h"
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
    // One PCM block of length / 4 stereo sample words.
    void encode(const uint8_t* data, int length, int64_t pts);
    // Gain and noise processing of one frame of sample words, in place.
    void process_pcm(uint8_t* data, int length);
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
    const circular_buffer& staging() const { return staging_; }
    const aac_encoder& aac() const { return aac_; }
    bool codec_open(uint32_t selector) const;
    const audio_preprocessor& left() const { return left_; }
    const audio_preprocessor& right() const { return right_; }

private:
    void encode_frame(uint8_t* frame, int length, int64_t pts);
    void encode_planar_or_interleaved(ffmpeg_audio_encoder& codec, bool planar, const uint8_t* frame, int samples,
                                      int room, const char* label, int send_line, int receive_line, audio_codec kind,
                                      int64_t pts);
    void free_converter();

    circular_buffer staging_;
    audio_resampler resampler_;
    uint32_t output_rate_ = 44100;
    uint32_t selector_ = 0;
    aac_encoder aac_;
    std::vector<uint8_t> aac_pending_;  // 512-sample frames gathered for a 1024-sample AAC frame
    ffmpeg_audio_encoder mp3_, mp2_, opus_, ac3_;
    SwrContext* ac3_converter_ = nullptr;
    std::vector<float> ac3_left_, ac3_right_;
    bool mu_law_ = false;
    int stream_ = 0;
    audio_preprocessor left_, right_;
    std::vector<uint32_t> resampled_;
    std::vector<uint8_t> frame_;
};

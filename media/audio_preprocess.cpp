/*
 * Runs speexdsp's preprocessor over one channel's samples in place. update() compares the wanted
 * settings with the stored ones and, on a difference, destroys the library state and builds a new
 * one through init(); process() then uses that state. Without a state, process() leaves the
 * samples untouched. A separate function applies a plain digital gain and shares nothing with the
 * class.
 */
#include "media/audio_preprocess.h"

#include <speex/speex_preprocess.h>
#include <stdio.h>

audio_preprocessor::~audio_preprocessor() { destroy(); }

void audio_preprocessor::destroy() {
    if (state_) speex_preprocess_state_destroy(state_);
    // Clearing the pointer lets destroy() run again, as it does when the destructor follows a
    // rebuild that made no state.
    state_ = nullptr;
}

void audio_preprocessor::init() {
    printf("preprocess %d %d samples\n", sample_rate_, frame_size_);
    if (frame_size_ <= 0) return;
    // speexdsp divides by the rate; a rate never reported means the DMA rate.
    state_rate_ = sample_rate_ > 0 ? sample_rate_ : 48000;
    state_ = speex_preprocess_state_init(frame_size_, state_rate_);
    if (!state_) return;
    spx_int32_t value = denoise_;
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DENOISE, &value);
    // With denoising off the suppression is set to 0 dB, whatever noise_db_ holds.
    value = denoise_ ? noise_db_ : 0;
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &value);
    if (agc_) {
        value = agc_;
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_AGC, &value);
        // The level is a percentage of full scale: 80 gives 80 * 32768 / 100 = 26214 in integer
        // arithmetic.
        float level = static_cast<float>(agc_level_ * 32768 / 100);
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_AGC_LEVEL, &level);
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_GET_AGC_LEVEL, &level);
        printf("agc_level: %f\n", level);
    } else {
        // With agc_ at 0, a non-zero gain_ still switches the library's AGC on and becomes its
        // maximum gain in dB; a gain_ of 0 leaves AGC off.
        value = gain_ != 0;
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_AGC, &value);
        value = gain_;
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, &value);
        value = 10000;
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_AGC_INCREMENT, &value);
        value = 10000;
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_AGC_DECREMENT, &value);
    }
    value = 0;
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DEREVERB, &value);
    float zero = 0.0f;
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DEREVERB_DECAY, &zero);
    zero = 0.0f;
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DEREVERB_LEVEL, &zero);
}

void audio_preprocessor::update(int frame_size, int sample_rate, int denoise, int noise_db, int agc, int agc_level,
                                int gain) {
    // A missing state forces a rebuild even for equal settings, so the first call and a call after
    // a failed init() both try again.
    if (state_ && frame_size == frame_size_ && sample_rate == sample_rate_ && denoise == denoise_ &&
        noise_db == noise_db_ && agc == agc_ && agc_level == agc_level_ && gain == gain_)
        return;
    // The settings must be stored before init(), which reads them from the members.
    frame_size_ = frame_size;
    sample_rate_ = sample_rate;
    denoise_ = denoise;
    noise_db_ = noise_db;
    agc_ = agc;
    agc_level_ = agc_level;
    gain_ = gain;
    destroy();
    init();
}

void audio_preprocessor::process(int16_t* samples) {
    if (state_) speex_preprocess_run(state_, samples);
}

void apply_audio_gain(int16_t* samples, int count, int g) {
    if (!samples || count <= 0 || g == 0) return;
    for (int i = 0; i < count; ++i) {
        const int64_t s = samples[i];
        // Integer arithmetic in tenths: s * (10 + g) / 10, or s * 10 / (10 - g).
        int64_t v = g > 0 ? s * (10 + g) / 10 : s * 10 / (10 - static_cast<int64_t>(g));
        // Saturating keeps loud samples from wrapping: 30000 with g = 10 gives 60000, stored as
        // 32767. Below the limits, 1000 becomes 1500 with g = 5 and 666 with g = -5.
        if (v > 32767) v = 32767;
        if (v < -32768) v = -32768;
        samples[i] = static_cast<int16_t>(v);
    }
}

// Noise suppression, automatic gain control and digital gain of one audio
// channel, on speexdsp's preprocessor. The state is rebuilt whenever one of
// its settings or the frame size changes.
#pragma once
#include <cstdint>

struct SpeexPreprocessState_;

class audio_preprocessor {
public:
    audio_preprocessor() = default;
    ~audio_preprocessor();
    audio_preprocessor(const audio_preprocessor&) = delete;
    audio_preprocessor& operator=(const audio_preprocessor&) = delete;

    // Builds the speexdsp state from the stored settings.
    void init();
    // Stores the settings and rebuilds the state when any differs.
    void update(int frame_size, int sample_rate, int denoise, int noise_db, int agc, int agc_level, int gain);
    // One run over frame_size samples, in place.
    void process(int16_t* samples);
    void destroy();

    SpeexPreprocessState_* state() const { return state_; }
    int frame_size() const { return frame_size_; }
    // The rate the state was built at (0 while there is none).
    int state_rate() const { return state_ ? state_rate_ : 0; }

private:
    SpeexPreprocessState_* state_ = nullptr;
    int frame_size_ = 0;
    int sample_rate_ = 0;
    int state_rate_ = 0;
    int denoise_ = 0;
    int noise_db_ = 15;
    int agc_ = 0;
    int agc_level_ = 80;
    int gain_ = 0;
};

// Gain in tenths over 16-bit samples, in place: a positive g multiplies by
// 1 + g / 10, a negative g divides by 1 - g / 10; results saturate at the
// 16-bit limits. Nothing calls it (the preprocessor's AGC does the gain).
void apply_audio_gain(int16_t* samples, int count, int g);

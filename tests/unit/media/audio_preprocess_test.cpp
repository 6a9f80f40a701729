// Gain and noise processing of the encoder slots on speexdsp.
#include <gtest/gtest.h>

#include <speex/speex_preprocess.h>

#include <cmath>
#include <vector>

#include "media/audio_encoder.h"
#include "media/audio_preprocess.h"
#include "unit/core/config_test_env.h"
#include "unit/media/audio_test_util.h"

namespace {

class AudioPreprocessTest : public ::testing::Test {
protected:
    void SetUp() override {
        config_group().ai_samplerate = 48000;
        stream_config& c = config_stream(0);
        c.denoise_enable = 0;
        c.agc_enable = 0;
        c.digital_vol = 0;
        slot.open(0, 48000, 48000, 128000, 0);
    }
    config_test_env env;
    audio_encoder slot;
};

TEST_F(AudioPreprocessTest, AllOffPassesPcmUnchanged) {
    auto pcm = audio_test::tone(1024, 1000, 2000, 48000);
    const auto before = pcm;
    slot.process_pcm(pcm.data(), static_cast<int>(pcm.size()));
    EXPECT_EQ(pcm, before);
    EXPECT_EQ(slot.left().state(), nullptr);
}

TEST_F(AudioPreprocessTest, DigitalVolumeTurnsAgcOnWithThatGain) {
    config_stream(0).digital_vol = 12;
    auto pcm = audio_test::tone(1024, 1000, 2000, 48000);
    slot.process_pcm(pcm.data(), static_cast<int>(pcm.size()));
    for (const audio_preprocessor* p : {&slot.left(), &slot.right()}) {
        ASSERT_NE(p->state(), nullptr);
        spx_int32_t agc = 0, gain = 0;
        speex_preprocess_ctl(p->state(), SPEEX_PREPROCESS_GET_AGC, &agc);
        speex_preprocess_ctl(p->state(), SPEEX_PREPROCESS_GET_AGC_MAX_GAIN, &gain);
        EXPECT_EQ(agc, 1);
        EXPECT_EQ(gain, 12);
        EXPECT_EQ(p->frame_size(), 1024);
    }
    // A change of setting or frame size rebuilds the state.
    config_stream(0).digital_vol = 0;
    config_stream(0).agc_enable = 1;
    config_stream(0).agc_level = 50;
    auto shorter = audio_test::tone(960, 1000, 2000, 48000);
    slot.process_pcm(shorter.data(), static_cast<int>(shorter.size()));
    EXPECT_EQ(slot.left().frame_size(), 960);
    float level = 0;
    speex_preprocess_ctl(slot.left().state(), SPEEX_PREPROCESS_GET_AGC_LEVEL, &level);
    EXPECT_FLOAT_EQ(level, 16384.0f);
}

// Noise suppression on a clean tone keeps the tone on each channel.
TEST_F(AudioPreprocessTest, DenoiseKeepsATone) {
    config_stream(0).denoise_enable = 1;
    config_stream(0).denoise_db = 15;
    std::vector<int16_t> left, right;
    for (int b = 0; b < 60; ++b) {
        auto pcm = audio_test::tone(1024, 1000, 2000, 48000, b * 1024L);
        slot.process_pcm(pcm.data(), static_cast<int>(pcm.size()));
        for (int i = 0; i < 1024; ++i) {
            int16_t l, r;
            memcpy(&l, &pcm[i * 4], 2);
            memcpy(&r, &pcm[i * 4 + 2], 2);
            left.push_back(l);
            right.push_back(r);
        }
    }
    const size_t settle = 20 * 1024;
    EXPECT_TRUE(audio_test::dominant(left, 1000, 48000, settle));
    EXPECT_TRUE(audio_test::dominant(right, 2000, 48000, settle));
    double energy = 0;
    for (size_t i = settle; i < left.size(); ++i) energy += double(left[i]) * left[i];
    const double rms = std::sqrt(energy / double(left.size() - settle));
    EXPECT_GT(rms, 12000 / std::sqrt(2.0) * 0.5);
}

}  // namespace

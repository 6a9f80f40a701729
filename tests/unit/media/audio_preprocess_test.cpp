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

// Checks PCM gain and noise suppression by writing settings for stream 0, pushing interleaved
// 16-bit stereo through process_pcm, which works in place, and then reading either the altered
// buffer or the speexdsp state behind left() and right(). The fixture starts with all processing
// off, so a test switches on just what it needs. Settings are picked up at the next process_pcm
// call, without reopening the slot. The last test needs no slot and calls the plain gain function
// directly.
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
    // Declared before the slot, so it is constructed first and destroyed last; the slot never
    // outlives it.
    config_test_env env;
    audio_encoder slot;
};

TEST_F(AudioPreprocessTest, AllOffPassesPcmUnchanged) {
    auto pcm = audio_test::tone(1024, 1000, 2000, 48000);
    const auto before = pcm;
    // The length is in bytes: 1024 stereo words of 4 bytes give 4096, which becomes a frame of
    // 1024 samples per channel.
    slot.process_pcm(pcm.data(), static_cast<int>(pcm.size()));
    EXPECT_EQ(pcm, before);
    // With every setting off no speexdsp state is built at all, so the samples cannot pick up
    // rounding from a pass through it.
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
    // speex_preprocess_ctl writes through an untyped pointer, so the variable must have the type
    // of the request: float for the AGC level, spx_int32_t for the switch and the maximum gain.
    float level = 0;
    speex_preprocess_ctl(slot.left().state(), SPEEX_PREPROCESS_GET_AGC_LEVEL, &level);
    // The level is a percentage of 32768: 50 gives 16384.
    EXPECT_FLOAT_EQ(level, 16384.0f);
}

// Noise suppression on a clean tone keeps the tone on each channel.
TEST_F(AudioPreprocessTest, DenoiseKeepsATone) {
    config_stream(0).denoise_enable = 1;
    config_stream(0).denoise_db = 15;
    std::vector<int16_t> left, right;
    for (int b = 0; b < 60; ++b) {
        // The start sample moves on by 1024 per block, so the sine has no phase jump at block
        // edges.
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
    // The first 20 of 60 blocks, about 0.43 s, are left out while the noise estimate adapts.
    const size_t settle = 20 * 1024;
    EXPECT_TRUE(audio_test::dominant(left, 1000, 48000, settle));
    EXPECT_TRUE(audio_test::dominant(right, 2000, 48000, settle));
    double energy = 0;
    for (size_t i = settle; i < left.size(); ++i) energy += double(left[i]) * left[i];
    const double rms = std::sqrt(energy / double(left.size() - settle));
    // A sine of amplitude 12000 has an RMS of about 8485, so at least about 4243 must remain.
    EXPECT_GT(rms, 12000 / std::sqrt(2.0) * 0.5);
}

// Runs `seconds` of PCM from `make(block)` through process_pcm in 1024-word
// frames; returns the RMS of the left channel over the last second.
template <typename Make>
double processed_rms(audio_encoder& slot, int seconds, Make make) {
    // Whole frames only: 4 seconds give 187 frames, and the measured tail is 46 frames, or 47104
    // samples. With seconds at 0 nothing is counted and the result is 0/0.
    const int frames = seconds * 48000 / 1024;
    const int last_second = 48000 / 1024;
    double energy = 0;
    long count = 0;
    for (int b = 0; b < frames; ++b) {
        std::vector<uint8_t> pcm = make(b);
        slot.process_pcm(pcm.data(), static_cast<int>(pcm.size()));
        // Earlier frames are still processed, since the gain and noise estimates need them to
        // settle.
        if (b < frames - last_second) continue;
        for (size_t i = 0; i < pcm.size(); i += 4) {
            int16_t l;
            memcpy(&l, &pcm[i], 2);
            energy += double(l) * l;
            ++count;
        }
    }
    return std::sqrt(energy / double(count));
}

// A rate never reported (ai_samplerate 0) builds the states at 48000, not at
// a rate speexdsp would divide by.
TEST_F(AudioPreprocessTest, UnknownInputRateBuildsAt48000) {
    config_group().ai_samplerate = 0;
    config_stream(0).digital_vol = 6;
    auto pcm = audio_test::tone(1024, 1000, 2000, 48000);
    slot.process_pcm(pcm.data(), static_cast<int>(pcm.size()));
    EXPECT_EQ(slot.left().state_rate(), 48000);
    EXPECT_EQ(slot.right().state_rate(), 48000);
    config_group().ai_samplerate = 44100;
    // The frame size is the same as before, so the changed rate alone must cause the rebuild.
    slot.process_pcm(pcm.data(), static_cast<int>(pcm.size()));
    EXPECT_EQ(slot.left().state_rate(), 44100);
}

// digital_vol with AGC off raises a quiet tone within a few seconds.
TEST_F(AudioPreprocessTest, DigitalVolumeRaisesAQuietTone) {
    const auto quiet = [](int b) { return audio_test::tone(1024, 1000, 1000, 48000, b * 1024L, 400); };
    const double plain = processed_rms(slot, 4, quiet);
    config_stream(0).digital_vol = 20;
    // A second slot starts with no state carried over from the plain run.
    audio_encoder raised_slot;
    raised_slot.open(0, 48000, 48000, 128000, 0);
    const double raised = processed_rms(raised_slot, 4, quiet);
    printf("quiet tone RMS %.0f, with digital_vol 20: %.0f\n", plain, raised);
    EXPECT_NEAR(plain, 400 / std::sqrt(2.0), 5.0);
    // The input RMS is about 283, so the result must pass roughly 848, a rise of about 9.5 dB out
    // of the 20 allowed.
    EXPECT_GT(raised, 3 * plain);
}

// Noise suppression lowers the level of white noise.
TEST_F(AudioPreprocessTest, DenoiseLowersWhiteNoise) {
    uint32_t seed = 12345;
    // The seed is captured by reference, so blocks differ from each other and the second run
    // continues the sequence instead of repeating it.
    const auto noise = [&seed](int) {
        std::vector<uint8_t> pcm(1024 * 4);
        for (size_t i = 0; i < pcm.size(); i += 2) {
            seed = seed * 1103515245u + 12345u;
            // Uses the upper 16 bits because the low bits of such a generator repeat quickly; the
            // values span -2000 to 2000, an RMS of about 1155.
            const int16_t v = static_cast<int16_t>(static_cast<int>((seed >> 16) % 4001) - 2000);
            memcpy(&pcm[i], &v, 2);
        }
        return pcm;
    };
    const double plain = processed_rms(slot, 3, noise);
    config_stream(0).denoise_enable = 1;
    config_stream(0).denoise_db = 15;
    audio_encoder quiet_slot;
    quiet_slot.open(0, 48000, 48000, 128000, 0);
    const double denoised = processed_rms(quiet_slot, 3, noise);
    printf("white noise RMS %.0f, denoised %.0f\n", plain, denoised);
    EXPECT_LT(denoised, plain / 2);
}

// For g of 0 or more the factor is (10 + g) / 10, so 5 turns 1000 into 1500; below 0 the sample is
// divided by (10 - g) / 10, so -30 turns -1000 into -250. Fractions drop toward zero: -32768 at
// -90 is -3276.8 and gives -3276.
TEST(AudioGainTest, TenthsMultiplyOrDivideAndSaturate) {
    struct {
        int g;
        int16_t in, out;
    } cases[] = {{10, 1000, 2000}, {5, 1000, 1500}, {-10, 1000, 500}, {-30, -1000, -250}, {0, 1234, 1234},
                 {10, 20000, 32767}, {10, -20000, -32768}, {90, 32767, 32767}, {-90, -32768, -3276}};
    for (const auto& c : cases) {
        int16_t s[2] = {c.in, c.in};
        // The count here is in samples, not bytes; the second element shows that the loop goes
        // past the first.
        apply_audio_gain(s, 2, c.g);
        EXPECT_EQ(s[0], c.out) << c.g << " " << c.in;
        EXPECT_EQ(s[1], c.out);
    }
}

}  // namespace

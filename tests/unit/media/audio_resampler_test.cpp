// Sample-rate conversion by repeating and dropping sample words.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "media/audio_drift.h"
#include "media/audio_resampler.h"

namespace {

std::vector<uint32_t> counting_words(int n, uint32_t first) {
    std::vector<uint32_t> v(static_cast<size_t>(n));
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(AudioResamplerTest, OutputCountFollowsRateRatio) {
    struct {
        uint32_t in, out;
        int block;
    } cases[] = {{48000, 44100, 1024}, {48000, 8000, 1024}, {44100, 48000, 1024}, {32000, 48000, 256}, {48000, 16000, 333}};
    for (const auto& c : cases) {
        audio_resampler r;
        r.init(c.in, c.out);
        std::vector<uint32_t> out(audio_resampler::max_output);
        long total_in = 0, total_out = 0;
        uint32_t previous = 0;
        for (int b = 0; b < 200; ++b) {
            auto in = counting_words(c.block, static_cast<uint32_t>(total_in + 1));
            const int made = r.convert(in.data(), c.block, out.data());
            // Per block: the ideal count, give or take the carried sample.
            const double ideal = static_cast<double>(c.block) * c.out / c.in;
            EXPECT_GE(made, static_cast<int>(ideal) - 1) << c.in << "->" << c.out;
            EXPECT_LE(made, static_cast<int>(ideal) + 2) << c.in << "->" << c.out;
            // Every word is a copy of an input word, never going back in time.
            for (int i = 0; i < made; ++i) {
                ASSERT_GE(out[i], previous);
                ASSERT_LE(out[i], static_cast<uint32_t>(total_in + c.block));
                previous = out[i];
            }
            total_in += c.block;
            total_out += made;
        }
        const double expected = static_cast<double>(total_in) * c.out / c.in;
        EXPECT_NEAR(static_cast<double>(total_out), expected, 2.0) << c.in << "->" << c.out;
    }
}

TEST(AudioResamplerTest, FortyEightToFortyFourOneMakes940Or941) {
    audio_resampler r;
    r.init(48000, 44100);
    std::vector<uint32_t> out(audio_resampler::max_output);
    auto in = counting_words(1024, 1);
    bool saw940 = false, saw941 = false;
    for (int b = 0; b < 50; ++b) {
        const int made = r.convert(in.data(), 1024, out.data());
        EXPECT_TRUE(made == 940 || made == 941) << made;
        saw940 |= made == 940;
        saw941 |= made == 941;
    }
    EXPECT_TRUE(saw940 && saw941);
}

TEST(AudioResamplerTest, EqualRatesCopyAndZeroMeans48000) {
    audio_resampler r;
    r.init(0, 48000);
    EXPECT_EQ(r.input_rate, 48000u);
    auto in = counting_words(1000, 7);
    std::vector<uint32_t> out(audio_resampler::max_output);
    ASSERT_EQ(r.convert(in.data(), 1000, out.data()), 1000);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
}

TEST(AudioResamplerTest, BlockOutputIsBounded) {
    audio_resampler r;
    r.init(8000, 96000);
    auto in = counting_words(1024, 1);  // 12288 words at this ratio
    std::vector<uint32_t> out(audio_resampler::max_output + 16, 0xDEADBEEF);
    EXPECT_EQ(r.convert(in.data(), 1024, out.data()), audio_resampler::max_output);
    EXPECT_EQ(out[audio_resampler::max_output], 0xDEADBEEFu);
}

TEST(AudioResamplerTest, RateStepAroundTheNominalRate) {
    struct {
        uint32_t nominal;
        int direction;
        uint32_t rate;
    } cases[] = {{44100, -1, 44000}, {44100, 1, 44200}, {44100, 0, 44100},
                 {8000, -1, 7998},   {8000, 1, 8002},   {48000, -5, 47900}};
    for (const auto& c : cases) {
        audio_resampler r;
        r.init(48000, c.nominal);
        r.step_rate(c.direction);
        EXPECT_EQ(r.output_rate, c.rate) << c.nominal << " " << c.direction;
        EXPECT_EQ(r.nominal_rate, c.nominal);
        r.step_rate(0);
        EXPECT_EQ(r.output_rate, c.nominal);
    }
}

// The drift controller on a simulated clock: a source 0.1 % fast makes the
// output run ahead; beyond 1/8 s the rate steps down, and once back within
// 1/200 s it returns to nominal. A slow source steps it up. A gap restarts
// the count.
TEST(AudioDriftTest, StepsTheOutputRateToFollowTheSource) {
    static_assert(sizeof(audio_drift) == 40, "record size");
    for (double speed : {1.001, 0.999}) {
        SCOPED_TRACE(speed);
        audio_resampler r;
        r.init(48000, 48000);
        audio_drift d{};
        int64_t now = 5000000;
        bool stepped = false, returned = false;
        double carry = 0;
        testing::internal::CaptureStdout();
        for (int tick = 0; tick < 40000 && !returned; ++tick, now += 10000) {
            // Words the resampler makes in 10 ms of clock from a source at `speed`.
            carry += speed * r.output_rate / 100.0;
            const int words = static_cast<int>(carry);
            carry -= words;
            audio_drift_update(d, r, words, now);
            if (r.output_rate != r.nominal_rate) stepped = true;
            if (stepped && r.output_rate == r.nominal_rate) returned = true;
        }
        fflush(stdout);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(stepped);
        EXPECT_TRUE(returned);
        EXPECT_EQ(d.downs, speed > 1 ? 1 : 0);
        EXPECT_EQ(d.ups, speed > 1 ? 0 : 1);
        EXPECT_NE(printed.find(speed > 1 ? "## +0 -1" : "## +1 -0"), std::string::npos) << printed;

        // Half a second without a block: a fresh start point, at nominal.
        r.step_rate(-1);
        audio_drift_update(d, r, 480, now + 500000);
        EXPECT_EQ(d.samples, 0);
        EXPECT_EQ(d.start_us, now + 500000);
        EXPECT_EQ(r.output_rate, r.nominal_rate);
    }
}

}  // namespace

// G.711 tables against the standard expansion and an independent decoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "media/g711.h"
#include "unit/media/audio_test_util.h"

namespace {

class G711Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { g711_init(); }

    static uint8_t alaw(int16_t s) {
        uint8_t out = 0;
        g711_encode_alaw(&s, 2, &out);
        return out;
    }
    static uint8_t ulaw(int16_t s) {
        uint8_t out = 0;
        g711_encode_ulaw(&s, 2, &out);
        return out;
    }
};

TEST_F(G711Test, KnownCodesOfSamples) {
    struct {
        int16_t sample;
        uint8_t a, u;
    } cases[] = {
        {0, 0xD5, 0xFF},       {3, 0xD5, 0xFF},        {-1, 0x55, 0x7E},     {-4, 0x55, 0x7E},
        {32767, 0xAA, 0x80},   {-32768, 0x2A, 0x00},   {-32764, 0x2A, 0x00}, {1000, 0xFA, 0xCE},
        {-1000, 0x7A, 0x4E},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(alaw(c.sample), c.a) << c.sample;
        EXPECT_EQ(ulaw(c.sample), c.u) << c.sample;
    }
}

TEST_F(G711Test, StandardExpansionValues) {
    struct {
        bool mu;
        uint8_t code;
        int16_t value;
    } cases[] = {{false, 0xD5, 8},   {false, 0x55, -8},     {false, 0xAA, 32256}, {false, 0x2A, -32256},
                 {false, 0x80, 5504}, {false, 0x00, -5504}, {false, 0xFF, 848},   {false, 0x7F, -848},
                 {true, 0xFF, 0},     {true, 0x7F, 0},      {true, 0xFE, 8},      {true, 0x7E, -8},
                 {true, 0x80, 32124}, {true, 0x00, -32124}, {true, 0xCE, 988},    {true, 0x4E, -988}};
    for (const auto& c : cases)
        EXPECT_EQ(c.mu ? g711_ulaw_to_linear(c.code) : g711_alaw_to_linear(c.code), c.value)
            << (c.mu ? "ulaw " : "alaw ") << int(c.code);
}

// Every code's decoded value encodes back to that code (µ-law 0x7F is the
// second zero and comes back as 0xFF); every sample encodes to a code whose
// value is the nearest the law has; the table resolves samples in steps of 4
// and its negative half mirrors the decision levels one step apart, so a
// sample next to a decision level may take the neighbouring code.
TEST_F(G711Test, RoundTripAndNearestValue) {
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(alaw(g711_alaw_to_linear(static_cast<uint8_t>(c))), c) << c;
        if (c != 0x7F) {
            EXPECT_EQ(ulaw(g711_ulaw_to_linear(static_cast<uint8_t>(c))), c) << c;
        }
    }
    for (int s = -32768; s <= 32767; s += 3) {
        for (bool mu : {false, true}) {
            int best = 1 << 20;
            for (int c = 0; c < 256; ++c) {
                const int v = mu ? g711_ulaw_to_linear(static_cast<uint8_t>(c)) : g711_alaw_to_linear(static_cast<uint8_t>(c));
                best = std::min(best, std::abs(v - s));
            }
            const int16_t sample = static_cast<int16_t>(s);
            const int got = mu ? g711_ulaw_to_linear(ulaw(sample)) : g711_alaw_to_linear(alaw(sample));
            ASSERT_LE(std::abs(got - s), best + 8) << (mu ? "ulaw " : "alaw ") << s;
        }
    }
}

TEST_F(G711Test, EncodesWholeSamplesOnly) {
    const int16_t samples[3] = {0, 32767, -32768};
    uint8_t out[4] = {0x11, 0x11, 0x11, 0x11};
    g711_encode_alaw(samples, 1, out);
    EXPECT_EQ(out[0], 0x11);
    g711_encode_ulaw(samples, 5, out);  // two whole samples
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0x80);
    EXPECT_EQ(out[2], 0x11);
    int16_t decoded[2];
    const uint8_t codes[2] = {0xD5, 0x2A};
    g711_decode_alaw(codes, 2, decoded);
    EXPECT_EQ(decoded[0], 8);
    EXPECT_EQ(decoded[1], -32256);
}

// FFmpeg's own G.711 decoders read all 256 codes as ours do.
TEST_F(G711Test, DecodersAgreeWithFfmpeg) {
    audio_test::temp_dir dir;
    std::vector<uint8_t> codes(256);
    for (int c = 0; c < 256; ++c) codes[c] = static_cast<uint8_t>(c);
    const std::string path = dir.file("codes.raw");
    audio_test::write_bytes(path, codes);
    for (bool mu : {false, true}) {
        const std::vector<int16_t> pcm =
            audio_test::decode_channel(path, 0, std::string("-f ") + (mu ? "mulaw" : "alaw") + " -ar 8000 -ac 1");
        ASSERT_EQ(pcm.size(), 256u) << mu;
        for (int c = 0; c < 256; ++c)
            EXPECT_EQ(pcm[c], mu ? g711_ulaw_to_linear(static_cast<uint8_t>(c)) : g711_alaw_to_linear(static_cast<uint8_t>(c)))
                << (mu ? "ulaw " : "alaw ") << c;
    }
}

}  // namespace

/*
 * Drives the AAC encoder through its C interface and judges the results from outside. Size query,
 * setup and open run in that order on one config struct, which then also carries the input and
 * output pointers, the bit count and the error code for each encode call. The tone test takes
 * samples from the simulated DMA proxy, checks the ADTS header bits by hand, then has ffprobe and
 * ffmpeg read the stream. The other tests cover setting up again on memory already in use and
 * refusing bad configurations.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/aac/aacenc.h"
#include "platform/sim/sim_dma_proxy.h"

namespace {

// Owns the working memory that cfg points into, so it must outlive each call made with cfg.
struct encoder {
    aacenc_config cfg{};
    std::vector<uint8_t> memory;

    // Returns 0xffffffff when the size query refuses the configuration, otherwise the setup error
    // or the result of opening. It may be called again without a close.
    uint32_t open(uint32_t rate, uint32_t bit_rate, int mode) {
        memset(&cfg, 0, sizeof cfg);
        cfg.sample_rate = rate;
        cfg.source_channels = 2;
        cfg.bit_rate = bit_rate;
        cfg.quantizer_quality = 2;
        cfg.tns = 1;
        cfg.transport_format = 't';
        cfg.encode_mode = mode;
        cfg.stream_sample_rate = rate;
        int size = aacenc_get_mem_size(2, rate, bit_rate, mode);
        if (size < 0) return 0xffffffffu;
        // Grows only, so a smaller second configuration gets the same buffer again. Growing can
        // move the buffer, hence the pointer is taken afterwards.
        if (memory.size() < static_cast<size_t>(size)) memory.resize(static_cast<size_t>(size));
        cfg.working_memory = memory.data();
        cfg.working_memory_size = static_cast<uint32_t>(size);
        if (aacenc_setup(&cfg)) return cfg.error;
        return aacenc_open(&cfg);
    }
};

// Collects standard output only and ignores the exit status; a failed command shows up as missing
// text or too few samples.
std::string capture(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Goertzel filter: the squared magnitude at the single frequency f, from sample `from` to the end.
// It is not normalised, so only values over the same samples compare.
double goertzel(const std::vector<int16_t>& x, size_t from, double f, double rate) {
    double w = 2 * M_PI * f / rate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
    for (size_t i = from; i < x.size(); ++i) {
        double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

struct mode_case {
    int mode;
    uint32_t bit_rate;
    uint32_t core_rate;
    int channels;
    int rate_index;
};

TEST(AacEncoder, AdtsFramesDecodeToTheTone) {
    // Modes 1 and 3 code at half the input rate, so 48000 Hz becomes 24000 Hz, ADTS index 6
    // instead of 3; mode 3 also goes down to one channel.
    const mode_case cases[] = {{0, 128000, 48000, 2, 3}, {1, 48000, 24000, 2, 6}, {3, 32000, 24000, 1, 6}};
    char tmpl[] = "/tmp/aacenc.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        encoder e;
        ASSERT_EQ(e.open(48000, c.bit_rate, c.mode), AACENC_OK);
        int frame = aacenc_frame_samples(c.mode);
        ASSERT_EQ(frame, c.mode == 0 ? 1024 : 2048);
        // Source 1 of the DMA proxy: its 1000 Hz tone, after the beep.
        std::vector<uint32_t> pcm(static_cast<size_t>(frame));
        std::vector<uint8_t> out(8192), adts;
        // Runs on across frames, so the tone has no phase jump at frame borders.
        int64_t k = 4800;
        // 42 frames of 1024 or 21 of 2048: the same 0.896 s of input in each mode.
        int frames = 43008 / frame;
        for (int n = 0; n < frames; ++n) {
            for (auto& w : pcm) w = sim_dma_proxy::sample_word(1, k++, 48000);
            e.cfg.input = pcm.data();
            e.cfg.output = out.data();
            ASSERT_EQ(aacenc_encode(&e.cfg), AACENC_OK);
            EXPECT_EQ(e.cfg.error, AACENC_OK);
            uint32_t bytes = e.cfg.output_bits / 8;
            ASSERT_EQ(e.cfg.output_bits % 8, 0u);
            ASSERT_GT(bytes, 7u) << "one frame out for every frame in";
            // The ADTS header agrees with the audio configuration of the outputs.
            EXPECT_EQ(out[0], 0xff);
            // The mask skips the MPEG version bit and the CRC-absent bit, so 0xf1 and 0xf9 both
            // pass.
            EXPECT_EQ(out[1] & 0xf6, 0xf0);
            EXPECT_EQ(out[2] >> 6, 1);  // AAC LC
            EXPECT_EQ((out[2] >> 2) & 0xf, c.rate_index);
            EXPECT_EQ(((out[2] & 1) << 2) | (out[3] >> 6), c.channels);
            // The 13-bit length counts the header too. For 341 bytes the fields hold 0, 42 and 5:
            // 42 * 8 + 5.
            EXPECT_EQ(((out[3] & 3u) << 11) | (out[4] << 3) | (out[5] >> 5), bytes);
            adts.insert(adts.end(), out.begin(), out.begin() + bytes);
        }
        std::string file = dir + "/m" + std::to_string(c.mode) + ".aac";
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(adts.data()),
                                                     static_cast<std::streamsize>(adts.size()));
        std::string info = capture("ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels "
                                   "-of default=nw=1 '" + file + "'");
        EXPECT_NE(info.find("codec_name=aac"), std::string::npos) << info;
        EXPECT_NE(info.find("profile=LC"), std::string::npos) << info;
        EXPECT_NE(info.find("sample_rate=" + std::to_string(c.core_rate)), std::string::npos) << info;
        EXPECT_NE(info.find("channels=" + std::to_string(c.channels)), std::string::npos) << info;

        // Mixed to one channel so the samples form a single series; without a rate option they
        // stay at the core rate.
        std::string raw = capture("ffmpeg -v error -i '" + file + "' -ac 1 -f s16le -");
        std::vector<int16_t> x(raw.size() / 2);
        memcpy(x.data(), raw.data(), x.size() * 2);
        ASSERT_GT(x.size(), 8192u);
        // Starts at sample 4096 to leave out the encoder's start-up; the size check above keeps
        // over 4096 samples to measure.
        double tone = goertzel(x, 4096, 1000, c.core_rate);
        double beside = std::max(goertzel(x, 4096, 1500, c.core_rate), goertzel(x, 4096, 700, c.core_rate));
        // A factor of 1000 in power is 30 dB.
        EXPECT_GT(tone, 1000 * beside);
        unlink(file.c_str());
        aacenc_close(&e.cfg);
    }
    rmdir(dir.c_str());
}

TEST(AacEncoder, NewSetupOnTheSameMemoryReplacesTheEncoder) {
    // Compared as a difference, so encoders left over from elsewhere do not disturb the counts.
    int before = aacenc_live_encoders();
    encoder e;
    ASSERT_EQ(e.open(44100, 128000, 0), AACENC_OK);
    EXPECT_EQ(aacenc_live_encoders(), before + 1);
    // The program sets up again at every pipeline pass, never closing.
    ASSERT_EQ(e.open(44100, 32000, 3), AACENC_OK);
    EXPECT_EQ(aacenc_live_encoders(), before + 1);
    std::vector<uint32_t> pcm(2048, 0);
    std::vector<uint8_t> out(4096);
    e.cfg.input = pcm.data();
    e.cfg.output = out.data();
    ASSERT_EQ(aacenc_encode(&e.cfg), AACENC_OK);
    EXPECT_EQ((out[2] >> 2) & 0xf, 7);  // 22050 Hz core
    EXPECT_EQ(((out[2] & 1) << 2) | (out[3] >> 6), 1);
    // A failed setup leaves no encoder behind either.
    e.cfg.encode_mode = 2;
    EXPECT_EQ(aacenc_setup(&e.cfg), AACENC_ERR_ENCODE_MODE);
    EXPECT_EQ(aacenc_live_encoders(), before);
    EXPECT_EQ(aacenc_encode(&e.cfg), AACENC_ERR_NOT_SET_UP);
    EXPECT_EQ(e.cfg.output_bits, 0u);
}

TEST(AacEncoder, RefusesConfigurationsItCannotCode) {
    struct bad {
        int channels;
        uint32_t rate, bit_rate;
        int mode;
    } cases[] = {
        {2, 12345, 64000, 0},   // no AAC sampling frequency
        {3, 48000, 64000, 0},   // channels
        {2, 48000, 64000, 2},   // mode
        {2, 16000, 32000, 1},   // 8000 Hz core is fine ...
        {2, 11025, 32000, 1},   // ... an odd half rate is not
        {2, 48000, 0, 0},       // bit rate
    };
    for (const auto& c : cases) {
        int size = aacenc_get_mem_size(c.channels, c.rate, c.bit_rate, c.mode);
        // The one valid row, showing that mode 1 itself is not what gets 11025 Hz refused: half of
        // that is 5512.5.
        if (c.rate == 16000)
            EXPECT_GT(size, 0);
        else
            EXPECT_LT(size, 0) << c.rate << " " << c.mode;
    }
    encoder e;
    // Starts from a working setup, then spoils one field at a time and restores it, so each error
    // has a single cause.
    ASSERT_EQ(e.open(48000, 64000, 0), AACENC_OK);
    e.cfg.transport_format = 'x';
    EXPECT_EQ(aacenc_setup(&e.cfg), AACENC_ERR_TRANSPORT);
    e.cfg.transport_format = 't';
    e.cfg.working_memory_size = 16;
    EXPECT_EQ(aacenc_setup(&e.cfg), AACENC_ERR_MEMORY);
    e.cfg.working_memory_size = static_cast<uint32_t>(e.memory.size());
    ASSERT_EQ(aacenc_setup(&e.cfg), AACENC_OK);
    // No aacenc_open follows the last setup, and cfg.output is still null from the memset.
    e.cfg.input = nullptr;
    EXPECT_EQ(aacenc_encode(&e.cfg), AACENC_ERR_NOT_OPEN);
    aacenc_close(&e.cfg);
}

}  // namespace

/*
 * Checks the arithmetic that describes picture buffers: the mapping between FourCCs and picture
 * formats, the pitch and plane sizes that follow from them, and the packing of 10-bit samples. The
 * sizes build on one another: the FourCC gives depth and chroma mode, depth and width give the
 * pitch, and pitch, height and chroma mode give the plane sizes, which add up to the picture size.
 * The functions are called directly, without an encoder.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/vcu/al_pixmap.h"

namespace {

struct format_case {
    TFourCC fourcc;
    AL_EChromaMode chroma;
    uint8_t depth;
    const char* name;
};

// Three chroma modes, each in 8 and 10 bits.
const format_case k_formats[] = {
    {FOURCC_Y800, AL_CHROMA_MONO, 8, "Y800"},  {FOURCC_XV10, AL_CHROMA_MONO, 10, "XV10"},
    {FOURCC_NV12, AL_CHROMA_4_2_0, 8, "NV12"}, {FOURCC_XV15, AL_CHROMA_4_2_0, 10, "XV15"},
    {FOURCC_NV16, AL_CHROMA_4_2_2, 8, "NV16"}, {FOURCC_XV20, AL_CHROMA_4_2_2, 10, "XV20"},
};

TEST(VcuPixmap, FourCCAndPictureFormatMapBothWays) {
    // The first character is in the lowest byte: 'N' is 0x4e, 'V' 0x56, '1' 0x31 and '2' 0x32.
    EXPECT_EQ(FOURCC_NV12, 0x3231564eu);
    for (const auto& c : k_formats) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AL_GetFourCC(AL_TPicFormat{c.chroma, c.depth, AL_FB_RASTER, false}), c.fourcc);
        AL_TPicFormat f{};
        ASSERT_TRUE(AL_GetPicFormat(c.fourcc, &f));
        EXPECT_EQ(f.eChromaMode, c.chroma);
        EXPECT_EQ(f.uBitDepth, c.depth);
        EXPECT_EQ(AL_GetBitDepth(c.fourcc), c.depth);
        EXPECT_EQ(AL_GetChromaMode(c.fourcc), c.chroma);
        EXPECT_STREQ(AL_FourCCName(c.fourcc), c.name);
    }
    // Compressed buffers and 4:4:4 have no FourCC here.
    EXPECT_EQ(AL_GetFourCC(AL_TPicFormat{AL_CHROMA_4_2_0, 8, AL_FB_RASTER, true}), 0u);
    // 0 is the answer for a format without a FourCC, so callers have to test for it.
    EXPECT_EQ(AL_GetFourCC(AL_TPicFormat{AL_CHROMA_4_4_4, 8, AL_FB_RASTER, false}), 0u);
    // Unknown FourCCs count as 10-bit 4:2:2, like the capture layout does.
    EXPECT_EQ(AL_GetBitDepth(AL_FOURCC('A', 'B', 'C', 'D')), 10);
    EXPECT_EQ(AL_GetChromaMode(AL_FOURCC('A', 'B', 'C', 'D')), AL_CHROMA_4_2_2);
}

// Expected values are in bytes. Heights are rounded up to a multiple of 8: 1084 becomes 1088 while
// 1080 stays.
TEST(VcuPixmap, PitchesAndPlaneSizes) {
    struct pitch_case {
        TFourCC fourcc;
        int width, height;
        int pitch, luma, chroma;
    } cases[] = {
        // 8-bit: one byte a sample, aligned to 32.
        {FOURCC_NV12, 1920, 1080, 1920, 1920 * 1080, 1920 * 1080 / 2},
        {FOURCC_NV12, 1920, 1084, 1920, 1920 * 1088, 1920 * 1088 / 2},  // height sized as 1088
        {FOURCC_NV16, 1280, 720, 1280, 1280 * 720, 1280 * 720},
        {FOURCC_Y800, 100, 64, 128, 128 * 64, 0},
        // 10-bit: three samples a 32-bit word, aligned to 32.
        {FOURCC_XV15, 1920, 1080, 2560, 2560 * 1080, 2560 * 1080 / 2},
        {FOURCC_XV20, 1280, 720, 1728, 1728 * 720, 1728 * 720},  // 427 words = 1708 -> 1728
        {FOURCC_XV10, 3840, 2160, 5120, 5120 * 2160, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(AL_FourCCName(c.fourcc));
        // For ten bits the width is first turned into words: 1920 / 3 = 640 words = 2560 bytes,
        // already a multiple of 32.
        int pitch = AL_GetMinPitch(c.width, AL_GetBitDepth(c.fourcc), AL_FB_RASTER, AL_ENC_BURST_ALIGNMENT);
        EXPECT_EQ(pitch, c.pitch);
        AL_EChromaMode mode = AL_GetChromaMode(c.fourcc);
        EXPECT_EQ(AL_GetPlaneSize(AL_PLANE_Y, pitch, c.height, mode), c.luma);
        EXPECT_EQ(AL_GetPlaneSize(AL_PLANE_UV, pitch, c.height, mode), c.chroma);
        EXPECT_EQ(AL_GetPictureSize(c.fourcc, pitch, c.height), c.luma + c.chroma);
        // Interleaved chroma has half as many pairs of samples, so its rows are as long as the
        // luma rows. Monochrome has no such plane and gets 0.
        EXPECT_EQ(AL_GetChromaPitch(c.fourcc, pitch), mode == AL_CHROMA_MONO ? 0 : pitch);
        // Only the first n entries are filled, so planes[1] may be read only when n is 2.
        AL_EPlaneId planes[AL_PLANE_MAX];
        int n = AL_GetPixMapPlanes(mode, planes);
        ASSERT_EQ(n, mode == AL_CHROMA_MONO ? 1 : 2);
        EXPECT_EQ(planes[0], AL_PLANE_Y);
        if (n == 2) {
            EXPECT_EQ(planes[1], AL_PLANE_UV);
        }
    }
    EXPECT_EQ(AL_GetPictureSize(FOURCC_NV12, 1920, 1080), 3110400);
}

TEST(VcuPixmap, TenBitPackingRoundTripsEveryRemainder) {
    // The lengths leave remainders of 1, 2 and 0 samples in the last word, both for short rows and
    // for full ones.
    for (int n : {1, 2, 3, 4, 5, 1920, 1921}) {
        SCOPED_TRACE(n);
        std::vector<uint16_t> in(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) in[static_cast<size_t>(i)] = static_cast<uint16_t>((i * 37 + 5) & 0x3ff);
        // Rounded up, so 4 samples take 2 words. Starting from all ones shows any bit that packing
        // fails to write.
        std::vector<uint32_t> words(static_cast<size_t>((n + 2) / 3), 0xffffffffu);
        AL_Pack10(in.data(), n, words.data());
        // Samples sit in the low 30 bits, the first in the lowest 10.
        EXPECT_EQ(words[0] & 0x3ff, in[0]);
        for (uint32_t w : words) EXPECT_EQ(w >> 30, 0u);
        // 0xffff is no 10-bit value, so a sample that was not unpacked stands out.
        std::vector<uint16_t> out(static_cast<size_t>(n), 0xffff);
        AL_Unpack10(words.data(), n, out.data());
        EXPECT_EQ(out, in);
    }
    // Values above 10 bits are cut, not spilled into the neighbour.
    uint16_t wide[3] = {0xffff, 0, 0};
    uint32_t w = 0;
    AL_Pack10(wide, 3, &w);
    // Unmasked, bits 10 to 15 of the first sample would land in the second one.
    EXPECT_EQ(w, 0x3ffu);
}

}  // namespace

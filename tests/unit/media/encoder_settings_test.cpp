/*
 * Checks how a stream_config, together with the system-wide configuration, is turned into encoder
 * settings. Most tests change a few fields, call build() and read channel 0 of the result, and
 * some then pass the same settings through check_encoder_settings, which may print a message and
 * adjust them. The fixture puts the shared configuration into a known state and restores it
 * afterwards, so tests can overwrite it freely. The last two tests need no fixture, because they
 * only look at the texts made for status codes and stream profiles.
 */
#include "media/encoder_settings.h"

#include <gtest/gtest.h>

namespace {

// A stream as normalization leaves it: H.265 Main, NV12, 1920x1080 at 30,
// VBR 8000 kbit/s with its own QP window.
void set_stream(stream_config& v) {
    v.venc_enable = 1;
    v.venc_codec = 265;
    v.venc_profile = AL_PROFILE_HEVC_MAIN;
    v.venc_fourcc = FOURCC_NV12;
    v.venc_gop = 60;
    v.venc_width = 1920;
    v.venc_height = 1080;
    v.venc_framerate = 30;
    v.venc_rc_mode = 1;
    v.venc_bitrate = 8000;
    // This window differs at both ends from the system-wide 20 to 45 set by the fixture, so an
    // expectation can tell which of the two was used.
    v.venc_min_qp = 5;
    v.venc_max_qp = 38;
}

// config_system() hands out a reference to state that outlives a test. GoogleTest makes a new
// fixture for each test, so the values are saved and restored around every one, even when an
// assertion ends it early.
struct EncoderSettingsTest : ::testing::Test {
    EncoderSettingsTest() {
        system_config& s = config_system();
        saved[0] = s.min_qp, saved[1] = s.max_qp, saved[2] = s.pc_tv, saved[3] = s.color_gamut;
        s.min_qp = 20, s.max_qp = 45, s.pc_tv = 0, s.color_gamut = 1;
        set_stream(video);
    }
    ~EncoderSettingsTest() override {
        system_config& s = config_system();
        s.min_qp = saved[0], s.max_qp = saved[1], s.pc_tv = saved[2], s.color_gamut = saved[3];
    }
    // The returned reference points into settings, so the next build() overwrites what an earlier
    // reference shows. Finish reading one result before building again.
    const AL_TEncChanParam& build() {
        build_encoder_settings(settings, video);
        return settings.tChParam[0];
    }
    // Holds min_qp, max_qp, pc_tv and color_gamut in that order; constructor and destructor must
    // agree on it.
    uint32_t saved[4];
    stream_config video;
    AL_TEncSettings settings;
};

}  // namespace

TEST_F(EncoderSettingsTest, StreamSettingsReachChannelZero) {
    const AL_TEncChanParam& c = build();
    EXPECT_EQ(c.uSrcWidth, 1920);
    EXPECT_EQ(c.uSrcHeight, 1080);
    EXPECT_EQ(c.uEncWidth, 1920);
    EXPECT_EQ(c.uEncHeight, 1080);
    // set_stream leaves the crop switch alone, so this also relies on a new stream_config having
    // it off.
    EXPECT_FALSE(c.tCrop.bEnable);
    EXPECT_EQ(c.eProfile, AL_PROFILE_HEVC_MAIN);
    EXPECT_EQ(c.tRCParam.eRCMode, AL_RC_VBR);
    EXPECT_EQ(c.tRCParam.iMinQP, 5);
    EXPECT_EQ(c.tRCParam.iMaxQP, 38);
    EXPECT_EQ(c.tRCParam.uFrameRate, 30);
    // The stream stores kbit/s and the encoder takes bit/s: 8000 * 1000 = 8000000. The VBR maximum
    // is half as much again, 12000000.
    EXPECT_EQ(c.tRCParam.uTargetBitRate, 8000000u);
    EXPECT_EQ(c.tRCParam.uMaxBitRate, 12000000u);
    EXPECT_EQ(c.tGopParam.eMode, AL_GOP_MODE_LOW_DELAY_P);
    EXPECT_EQ(c.tGopParam.uGopLength, 60);
    EXPECT_EQ(c.tGopParam.uFreqIDR, 1u);
    EXPECT_TRUE(c.bVideoFullRange);  // pc_tv 0
    EXPECT_EQ(c.eColourDescription, AL_COLOUR_DESC_BT_709);
    EXPECT_EQ(check_encoder_settings(settings, video), 0);

    // CBR takes the system-wide QP window even though the stream has its own.
    video.venc_rc_mode = 0;
    config_system().pc_tv = 1;
    // This fills the same object that c refers to, so c now shows the CBR values too.
    const AL_TEncChanParam& cbr = build();
    EXPECT_EQ(cbr.tRCParam.eRCMode, AL_RC_CBR);
    EXPECT_EQ(cbr.tRCParam.iMinQP, 20);
    EXPECT_EQ(cbr.tRCParam.iMaxQP, 45);
    EXPECT_FALSE(cbr.bVideoFullRange);
}

// Expected x positions are multiples of 32, y positions are even and sizes are multiples of 8, all
// rounded down: 33, 3, 100, 100 becomes 32, 2, 96, 96. The size is also limited to the room left
// after the rounded position: x 1900 becomes 1888, which leaves 1920 - 1888 = 32 columns of the
// 640 asked for.
TEST_F(EncoderSettingsTest, CropIsAlignedAndKeptInside) {
    struct {
        uint32_t x, y, w, h;
        uint32_t ex, ey, ew, eh;
    } cases[] = {
        {33, 3, 100, 100, 32, 2, 96, 96},
        {0, 0, 5, 7, 0, 0, 1920, 1080},         // below 8: the whole room
        {64, 0, 0, 0, 64, 0, 1856, 1080},       // 0: the room after the position
        {1920, 1080, 640, 360, 0, 0, 640, 360},  // at the end: position 0
        {1900, 1079, 640, 360, 1888, 1078, 32, 0},  // rooms of 32 and 2 columns and lines
        {1888, 1000, 640, 360, 1888, 1000, 32, 80},
    };
    video.venc_crop_enable = 1;
    for (const auto& c : cases) {
        video.venc_crop_x = c.x, video.venc_crop_y = c.y, video.venc_crop_width = c.w, video.venc_crop_height = c.h;
        const AL_TEncChanParam& p = build();
        EXPECT_TRUE(p.tCrop.bEnable);
        EXPECT_EQ(p.tCrop.uX, c.ex) << c.x;
        EXPECT_EQ(p.tCrop.uY, c.ey) << c.y;
        EXPECT_EQ(p.tCrop.uWidth, c.ew) << c.w;
        EXPECT_EQ(p.tCrop.uHeight, c.eh) << c.h;
        // The encoded size has to follow the crop rectangle and not the source size.
        EXPECT_EQ(p.uEncWidth, c.ew);
        EXPECT_EQ(p.uEncHeight, c.eh);
    }
}

TEST_F(EncoderSettingsTest, PictureFormatFollowsCodecAndFourcc) {
    struct {
        uint32_t codec;
        uint32_t fourcc;
        AL_EChromaMode chroma;
        int depth;
        bool fallback;  // not usable: 4:2:0 8-bit with a line
    } cases[] = {
        {265, FOURCC_NV12, AL_CHROMA_4_2_0, 8, false},  {265, FOURCC_XV15, AL_CHROMA_4_2_0, 10, false},
        {265, FOURCC_NV16, AL_CHROMA_4_2_2, 8, false},  {265, FOURCC_XV20, AL_CHROMA_4_2_2, 10, false},
        {265, FOURCC_Y800, AL_CHROMA_MONO, 8, false},   {265, FOURCC_XV10, AL_CHROMA_MONO, 10, false},
        {96, FOURCC_NV12, AL_CHROMA_4_2_0, 8, false},   {96, FOURCC_XV20, AL_CHROMA_4_2_2, 10, false},
        // H.264 has no 4:0:0 here, and a stored value no encoder offers
        // (written before it was checked) must not stop encoding for good.
        {96, FOURCC_Y800, AL_CHROMA_4_2_0, 8, true},    {96, FOURCC_XV10, AL_CHROMA_4_2_0, 8, true},
        {265, AL_FOURCC('A', 'B', 'C', 'D'), AL_CHROMA_4_2_0, 8, true},
        {265, 1, AL_CHROMA_4_2_0, 8, true},
        // Baseline JPEG pictures are 4:2:0 8-bit.
        {1002, FOURCC_NV12, AL_CHROMA_4_2_0, 8, false}, {1002, FOURCC_NV16, AL_CHROMA_4_2_0, 8, true},
        {1002, FOURCC_XV15, AL_CHROMA_4_2_0, 8, true},  {1002, FOURCC_Y800, AL_CHROMA_4_2_0, 8, true},
    };
    for (const auto& c : cases) {
        video.venc_codec = c.codec;
        // A profile of the matching codec keeps the H.264 and H.265 rows about the format alone;
        // for 1002 the profile is replaced whatever is stored here.
        video.venc_profile = c.codec == 96 ? AL_PROFILE_AVC_HIGH : AL_PROFILE_HEVC_MAIN;
        video.venc_fourcc.store(c.fourcc);
        const AL_TEncChanParam& p = build();
        EXPECT_EQ(p.eChromaMode, c.chroma) << c.fourcc;
        EXPECT_EQ(p.uSrcBitDepth, c.depth) << c.fourcc;
        EXPECT_EQ(encoder_fourcc(video), c.fallback ? FOURCC_NV12 : c.fourcc);
        // Only the check is captured, so the message about the format must come from there and not
        // from build(). Capturing ends before the expectations, which keeps their failure output
        // visible.
        testing::internal::CaptureStdout();
        int checked = check_encoder_settings(settings, video);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(checked, 0) << c.codec << " " << c.fourcc << out;
        EXPECT_EQ(out.find("is not usable for codec") != std::string::npos, c.fallback) << out;
        // The library raises a profile too small for the format.
        EXPECT_GE(AL_GetProfileMaxBitDepth(settings.tChParam[0].eProfile), c.depth);
    }
}

TEST_F(EncoderSettingsTest, ProfileOfTheOtherCodecIsReplaced) {
    struct {
        uint32_t codec, profile, expected;
        bool message;
    } cases[] = {
        {96, AL_PROFILE_HEVC_MAIN, AL_PROFILE_AVC_HIGH, true},
        {265, AL_PROFILE_AVC_MAIN, AL_PROFILE_HEVC_MAIN, true},
        {96, AL_PROFILE_AVC_BASELINE, AL_PROFILE_AVC_BASELINE, false},
        {265, AL_PROFILE_HEVC_MAIN10, AL_PROFILE_HEVC_MAIN10, false},
        // The option lists offer no JPEG profile: a JPEG stream always gets it.
        {1002, AL_PROFILE_HEVC_MAIN, AL_PROFILE_JPEG, false},
        {1002, AL_PROFILE_AVC_HIGH, AL_PROFILE_JPEG, false},
    };
    for (const auto& c : cases) {
        video.venc_codec = c.codec;
        video.venc_profile = c.profile;
        // Here the capture surrounds build(), because replacing a profile is reported while the
        // settings are built, not when they are checked.
        testing::internal::CaptureStdout();
        const AL_TEncChanParam& p = build();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(p.eProfile, c.expected);
        EXPECT_EQ(out.find("venc_profile") != std::string::npos, c.message) << out;
    }
}

TEST_F(EncoderSettingsTest, ColourDescriptionFromGamut) {
    // The index is the color_gamut value, so the order of this list is part of what is tested.
    AL_EColourDescription expected[] = {AL_COLOUR_DESC_BT_601_PAL, AL_COLOUR_DESC_BT_709, AL_COLOUR_DESC_BT_2020,
                                        AL_COLOUR_DESC_BT_601_NTSC, AL_COLOUR_DESC_SMPTE_240M};
    for (uint32_t g = 0; g < 5; ++g) {
        config_system().color_gamut = g;
        EXPECT_EQ(build().eColourDescription, expected[g]) << g;
    }
    AL_TEncSettings defaults;
    AL_Settings_SetDefaults(&defaults);
    // 9 lies outside the list. The library's own default must then remain, so it is fetched from a
    // fresh settings object instead of being written out here.
    config_system().color_gamut = 9;
    EXPECT_EQ(build().eColourDescription, defaults.tChParam[0].eColourDescription);
}

TEST(EncoderStatusText, KnownAndUnknownCodes) {
    EXPECT_STREQ(encoder_status_text(0), "Success");
    EXPECT_STREQ(encoder_status_text(3), "Warning num slices have been adjusted");
    EXPECT_STREQ(encoder_status_text(142),
                 "Channel creation failed, processing power of the available cores insufficient");
    EXPECT_STREQ(encoder_status_text(144), "Channel creation failed, request was malformed");
    // 1 lies between the known codes 0 and 3, so gaps in the numbering must reach the fallback
    // text as well.
    EXPECT_STREQ(encoder_status_text(1), "Unknown error");
    EXPECT_STREQ(encoder_status_text(138), "Unknown error");
}

TEST(ProfileDescription, CodecProfileAndFormat) {
    stream_config v;
    set_stream(v);
    std::string text = profile_description(v);
    // rfind with position 0 can only match at the start, which makes this a prefix test.
    EXPECT_EQ(text.rfind("H.265/", 0), 0u) << text;
    // Only the end is compared, leaving the profile name in the middle open. A text shorter than
    // the suffix makes the subtraction wrap and substr throw, which also fails the test.
    EXPECT_EQ(text.substr(text.size() - std::string(" Profile 4:2:0 8bit").size()), " Profile 4:2:0 8bit");
    // The profile stays HEVC Main, so the H.264 prefix expected next has to come from the codec.
    v.venc_codec = 96;
    v.venc_fourcc = FOURCC_XV20;
    text = profile_description(v);
    EXPECT_EQ(text.rfind("H.264/", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 11), "4:2:2 10bit");
    v.venc_codec = 1002;
    v.venc_fourcc = AL_FOURCC('A', 'B', 'C', 'D');
    text = profile_description(v);
    EXPECT_EQ(text.find("H.26"), std::string::npos);
    // An unknown fourcc adds no format, so the text stops after the nine characters of " Profile
    // ".
    EXPECT_EQ(text.substr(text.size() - 9), " Profile ");
}

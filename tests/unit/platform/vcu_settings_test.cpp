/*
 * Checks encoder settings before any channel exists: the defaults, the two checks made on them,
 * the profile words and the stream buffer sizes. AL_Settings_CheckValidity returns the number of
 * errors. AL_Settings_CheckCoherency compares the settings with the source format, corrects them
 * in place and returns the number of corrections, or -1 if the source cannot feed the channel. The
 * tests therefore start from defaults(), change a few values and look at both the return value and
 * the settings afterwards.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/vcu/al_pixmap.h"
#include "platform/vcu/al_settings.h"

namespace {

// Valid settings for a test to spoil or change. They are returned by value, so no test sees the
// changes of another.
AL_TEncSettings defaults() {
    AL_TEncSettings s;
    AL_Settings_SetDefaults(&s);
    AL_Settings_SetDefaultParam(&s);
    return s;
}

TEST(VcuSettings, DefaultsAreValidHevcMain) {
    AL_TEncSettings s = defaults();
    const AL_TEncChanParam& c = s.tChParam[0];
    // The top byte 0x01 marks HEVC and the low byte is the profile number, 1 for Main. H.264 words
    // have 0 in the top byte.
    EXPECT_EQ(c.eProfile, 0x01000001u);  // the factory profile of the streams
    EXPECT_EQ(AL_GetProfileCodec(c.eProfile), AL_CODEC_HEVC);
    EXPECT_EQ(AL_Settings_CheckValidity(&s, nullptr), 0);
    // 0 and not just a non-negative value: the defaults need no correction for an NV12 source.
    EXPECT_EQ(AL_Settings_CheckCoherency(&s, FOURCC_NV12, nullptr), 0);
    // Builds the FourCC back from the settings, which is how a caller can compare them with the
    // source it really has.
    TFourCC f = AL_GetFourCC(AL_TPicFormat{c.eChromaMode, c.uSrcBitDepth, AL_GetSrcStorageMode(c.eSrcMode), false});
    EXPECT_EQ(f, FOURCC_NV12);
    EXPECT_GT(c.uLevel, 0);
}

TEST(VcuSettings, ValidityCountsEachError) {
    struct bad_case {
        const char* what;
        std::function<void(AL_TEncChanParam&)> edit;
        // The exact number is checked, so a change that trips a second rule by accident is
        // noticed. Width 32 in both source and encoded size counts as 2, while the odd height in
        // both counts as 1.
        int errors;
    } cases[] = {
        {"unknown profile", [](AL_TEncChanParam& c) { c.eProfile = 0x05000001; }, 1},
        {"tiny source", [](AL_TEncChanParam& c) { c.uSrcWidth = c.uEncWidth = 32; }, 2},
        {"odd 4:2:0 height", [](AL_TEncChanParam& c) { c.uSrcHeight = c.uEncHeight = 1081; }, 1},
        {"frame rate 0", [](AL_TEncChanParam& c) { c.tRCParam.uFrameRate = 0; }, 1},
        {"GOP 0", [](AL_TEncChanParam& c) { c.tGopParam.uGopLength = 0; }, 1},
        {"QP above 51", [](AL_TEncChanParam& c) { c.tRCParam.iMaxQP = 60; }, 1},
        {"crop outside", [](AL_TEncChanParam& c) {
             // The window starts at 1900 and is 100 wide, so it ends at 2000, outside the source.
             // The encoded size is set to match the window so that it adds no error of its own.
             c.tCrop = AL_TCropInfo{true, 1900, 0, 100, 100};
             c.uEncWidth = 100, c.uEncHeight = 100;
         }, 1},
        {"bit depth 12", [](AL_TEncChanParam& c) { c.uLumaBitDepth = 12; }, 1},
        {"two at once", [](AL_TEncChanParam& c) { c.tRCParam.uFrameRate = 0, c.tGopParam.uGopLength = 0; }, 2},
    };
    for (const auto& bc : cases) {
        SCOPED_TRACE(bc.what);
        // Fresh settings for each case, so errors do not add up from one to the next.
        AL_TEncSettings s = defaults();
        bc.edit(s.tChParam[0]);
        EXPECT_EQ(AL_Settings_CheckValidity(&s, nullptr), bc.errors);
    }
}

TEST(VcuSettings, CoherencyRaisesProfilesAndFixesWindows) {
    // A profile that may be too small for the format, and the one the coherency check has to
    // choose instead. H.264 profiles stay H.264 and HEVC ones stay HEVC. The last row shows that a
    // profile with room to spare is kept: High 4:2:2 also covers 8-bit 4:2:0.
    struct fit_case {
        AL_EProfile profile;
        AL_EChromaMode mode;
        uint8_t depth;
        TFourCC fourcc;
        AL_EProfile expected;
    } fits[] = {
        {AL_PROFILE_HEVC_MAIN, AL_CHROMA_4_2_0, 8, FOURCC_NV12, AL_PROFILE_HEVC_MAIN},
        {AL_PROFILE_HEVC_MAIN, AL_CHROMA_4_2_0, 10, FOURCC_XV15, AL_PROFILE_HEVC_MAIN10},
        {AL_PROFILE_HEVC_MAIN, AL_CHROMA_4_2_2, 10, FOURCC_XV20, AL_PROFILE_HEVC_MAIN_422_10},
        {AL_PROFILE_HEVC_MAIN, AL_CHROMA_MONO, 8, FOURCC_Y800, AL_PROFILE_HEVC_MONO},
        {AL_PROFILE_HEVC_MAIN10, AL_CHROMA_MONO, 10, FOURCC_XV10, AL_PROFILE_HEVC_MONO10},
        {AL_PROFILE_AVC_MAIN, AL_CHROMA_4_2_0, 10, FOURCC_XV15, AL_PROFILE_AVC_HIGH10},
        {AL_PROFILE_AVC_HIGH, AL_CHROMA_4_2_2, 8, FOURCC_NV16, AL_PROFILE_AVC_HIGH_422},
        {AL_PROFILE_AVC_HIGH_422, AL_CHROMA_4_2_0, 8, FOURCC_NV12, AL_PROFILE_AVC_HIGH_422},
    };
    for (const auto& f : fits) {
        SCOPED_TRACE(AL_FourCCName(f.fourcc));
        AL_TEncSettings s = defaults();
        AL_TEncChanParam& c = s.tChParam[0];
        c.eProfile = f.profile;
        c.eChromaMode = f.mode;
        // The source depth is set with the coding depths, as a source of fewer bits than the
        // coding would be refused.
        c.uLumaBitDepth = c.uChromaBitDepth = c.uSrcBitDepth = f.depth;
        // The profile mismatch alone is no validity error; only the coherency step deals with it.
        EXPECT_EQ(AL_Settings_CheckValidity(&s, nullptr), 0);
        // Only -1 would be a failure. The number of corrections differs between rows, since some
        // need no new profile.
        EXPECT_GE(AL_Settings_CheckCoherency(&s, f.fourcc, nullptr), 0);
        EXPECT_EQ(c.eProfile, f.expected);
    }

    AL_TEncSettings s = defaults();
    // A reference, so the checks below see what the call corrected.
    AL_TEncChanParam& c = s.tChParam[0];
    c.tRCParam.iMinQP = 40;
    c.tRCParam.iMaxQP = 20;
    c.tGopParam.uNumB = 2;  // low-delay P takes none
    // The maximum rate is tested in VBR mode, where it is allowed to differ from the target.
    c.tRCParam.eRCMode = AL_RC_VBR;
    c.tRCParam.uMaxBitRate = 1000000;  // below the target
    // Three corrections: the QP window, the B picture count and the maximum bit rate.
    EXPECT_EQ(AL_Settings_CheckCoherency(&s, FOURCC_NV12, nullptr), 3);
    // The limits are exchanged, not cut to a common value, so the window 20 to 40 survives.
    EXPECT_EQ(c.tRCParam.iMinQP, 20);
    EXPECT_EQ(c.tRCParam.iMaxQP, 40);
    EXPECT_EQ(c.tGopParam.uNumB, 0);
    // The maximum is raised to the target; the target is not lowered.
    EXPECT_EQ(c.tRCParam.uMaxBitRate, c.tRCParam.uTargetBitRate);

    AL_TEncSettings intra = defaults();
    intra.tChParam[0].eProfile = AL_PROFILE_AVC_HIGH10_INTRA;
    intra.tChParam[0].uLumaBitDepth = intra.tChParam[0].uChromaBitDepth = 10;
    // At least one correction, because an intra profile allows no GOP longer than a single
    // picture.
    EXPECT_GE(AL_Settings_CheckCoherency(&intra, FOURCC_XV15, nullptr), 1);
    EXPECT_EQ(intra.tChParam[0].tGopParam.uGopLength, 1);
}

TEST(VcuSettings, CoherencyFailsOnSourcesThatCannotFeedTheChannel) {
    AL_TEncSettings s = defaults();
    // Packed YUY2 is none of the supported buffer layouts, so no correction can help.
    EXPECT_EQ(AL_Settings_CheckCoherency(&s, AL_FOURCC('Y', 'U', 'Y', '2'), nullptr), -1);
    // Goes on with the same settings, now with a source that is supported but has too few bits.
    s.tChParam[0].uLumaBitDepth = s.tChParam[0].uChromaBitDepth = 10;
    EXPECT_EQ(AL_Settings_CheckCoherency(&s, FOURCC_NV12, nullptr), -1);  // 8-bit source, 10-bit coding
    // The H.264 default format with a 4:0:0 source: no conflict here, the
    // caller's FourCC comparison finds the mismatch.
    AL_TEncSettings avc = defaults();
    avc.tChParam[0].eProfile = AL_PROFILE_AVC_HIGH;
    EXPECT_GE(AL_Settings_CheckCoherency(&avc, FOURCC_Y800, nullptr), 0);
    const AL_TEncChanParam& c = avc.tChParam[0];
    // The check leaves the chroma mode as it was, so the FourCC built from the settings still
    // differs from the source's. A caller that skips this comparison would miss the mismatch.
    EXPECT_NE(AL_GetFourCC(AL_TPicFormat{c.eChromaMode, c.uSrcBitDepth, AL_FB_RASTER, false}), FOURCC_Y800);
}

TEST(VcuSettings, ProfileWordsCarryCodecIdcAndFlags) {
    EXPECT_EQ(AL_GetProfileCodec(AL_PROFILE_AVC_HIGH), AL_CODEC_AVC);
    // The low byte is the profile number of the standard, 110 for High 10. The word is 2158 = 2048
    // + 110, with bit 11 as the intra mark.
    EXPECT_EQ(AL_GET_PROFILE_IDC(AL_PROFILE_AVC_HIGH10_INTRA), 110);
    // XAVC intra words: bit 20 set, bit 21 clear, top byte 0, bit 11 set.
    for (AL_EProfile p : {AL_PROFILE_XAVC_HIGH10_INTRA_CBG, AL_PROFILE_XAVC_HIGH_422_INTRA_CBG}) {
        // For example 1050734 = 1048576 + 2158: bit 20 on top of the High 10 intra word. The VBR
        // variants have bit 21 as well, which tells the two apart.
        EXPECT_TRUE(p & (1u << 20));
        EXPECT_FALSE(p & (1u << 21));
        EXPECT_EQ(p >> 24, 0u);
        EXPECT_TRUE(p & (1u << 11));
        EXPECT_TRUE(AL_IsIntraProfile(p));
    }
    // 1048676 = 1048576 + 100 carries the XAVC bit but not bit 11, so XAVC alone does not make a
    // profile intra.
    EXPECT_FALSE(AL_IsIntraProfile(AL_PROFILE_XAVC_LONG_GOP_HIGH_MP4));
    EXPECT_EQ(AL_GetProfileMaxBitDepth(AL_PROFILE_HEVC_MAIN_422_10), 10);
    EXPECT_EQ(AL_GetProfileMaxChromaMode(AL_PROFILE_HEVC_MONO), AL_CHROMA_MONO);
}

TEST(VcuSettings, StreamBufferSizesBoundTheCodedPicture) {
    AL_TDimension d{1920, 1080};
    // The last argument is the level.
    uint32_t full = AL_GetMaxNalSize(d, AL_CHROMA_4_2_0, 8, AL_PROFILE_HEVC_MAIN, 41);
    uint32_t mitigated = AL_GetMitigatedMaxNalSize(d, AL_CHROMA_4_2_0, 8);
    // 1920 * 1080 * 3 / 2 = 3110400 bytes. The full bound has to hold even when coding saves
    // nothing.
    EXPECT_GE(full, 1920u * 1080u * 3 / 2);  // at least an uncoded picture
    // The mitigated size trades that guarantee for less memory.
    EXPECT_LT(mitigated, full);
    EXPECT_EQ(mitigated % 32, 0u);
    // More chroma samples and more bits a sample must both be reflected in the size.
    EXPECT_GT(AL_GetMitigatedMaxNalSize(d, AL_CHROMA_4_2_2, 10), mitigated);
}

}  // namespace

// The identifiers are what the settings files store and the web pages offer.
TEST(VcuProfiles, IdentifiersHaveTheirFixedValues) {
    // The numbers are written out and not built from the constants, so changing a constant fails
    // here instead of giving stored settings another meaning. They are sums of a profile number
    // and flags: 578 = 512 + 66, 4196 = 4096 + 100 and 12388 = 8192 + 4096 + 100.
    struct {
        uint32_t profile, value;
    } cases[] = {
        {AL_PROFILE_AVC_C_BASELINE, 578},
        {AL_PROFILE_AVC_PROG_HIGH, 4196},
        {AL_PROFILE_AVC_C_HIGH, 12388},
        {AL_PROFILE_AVC_HIGH10_INTRA, 2158},
        {AL_PROFILE_AVC_HIGH_422_INTRA, 2170},
        {AL_PROFILE_XAVC_HIGH10_INTRA_CBG, 1050734},
        {AL_PROFILE_XAVC_HIGH10_INTRA_VBR, 3147886},
        {AL_PROFILE_XAVC_HIGH_422_INTRA_CBG, 1050746},
        {AL_PROFILE_XAVC_HIGH_422_INTRA_VBR, 3147898},
        {AL_PROFILE_XAVC_LONG_GOP_MAIN_MP4, 1048653},
        {AL_PROFILE_XAVC_LONG_GOP_HIGH_MP4, 1048676},
        {AL_PROFILE_XAVC_LONG_GOP_HIGH_422_MXF, 5243002},
        {AL_PROFILE_HEVC_MAIN, 16777217},
        {AL_PROFILE_HEVC_MAIN10, 16777218},
        {AL_PROFILE_HEVC_MAIN_STILL, 16777219},
        {AL_PROFILE_HEVC_MAIN_422_12, 26247172},
        {AL_PROFILE_HEVC_MAIN_12, 26771460},
        {AL_PROFILE_HEVC_MAIN_444_10, 29392900},
        {AL_PROFILE_HEVC_MAIN_444_10_INTRA, 29491204},
        {AL_PROFILE_HEVC_MAIN_422_10, 30441476},
        {AL_PROFILE_HEVC_MAIN_422_10_INTRA, 30539780},
        {AL_PROFILE_HEVC_MAIN10_INTRA, 31064068},
        {AL_PROFILE_HEVC_MONO10, 31227908},
        {AL_PROFILE_HEVC_MAIN_444, 31490052},
        {AL_PROFILE_HEVC_MAIN_444_INTRA, 31588356},
        {AL_PROFILE_HEVC_MAIN_444_STILL, 31653892},
        {AL_PROFILE_HEVC_MAIN_422, 32538628},
        {AL_PROFILE_HEVC_MAIN_422_INTRA, 32636932},
        {AL_PROFILE_HEVC_MAIN_INTRA, 33161220},
        {AL_PROFILE_HEVC_MONO, 33325060},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.profile, c.value);
        // A profile missing from the known ones would count as a validity error, so each listed
        // word has to be recognised too.
        EXPECT_TRUE(AL_IsKnownProfile(c.profile)) << c.value;
    }
    // The intra and the ordinary form of one HEVC profile, which must not be confused: the intra
    // form forces a GOP length of 1.
    EXPECT_TRUE(AL_IsIntraProfile(AL_PROFILE_HEVC_MAIN_422_10_INTRA));
    EXPECT_FALSE(AL_IsIntraProfile(AL_PROFILE_HEVC_MAIN_422_10));
    EXPECT_EQ(AL_GetProfileMaxChromaMode(AL_PROFILE_HEVC_MONO), AL_CHROMA_MONO);
    EXPECT_EQ(AL_GetProfileMaxBitDepth(AL_PROFILE_HEVC_MONO10), 10);
}

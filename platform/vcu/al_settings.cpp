/*
 * Fills in, completes, checks and repairs encoder settings, and sizes stream buffers and channel
 * load from them. AL_Settings_SetDefaults has to come first because it clears the whole structure;
 * after the caller's own changes, AL_Settings_SetDefaultParam derives the dependent values.
 * AL_Settings_CheckValidity then only counts errors, while AL_Settings_CheckCoherency corrects
 * conflicting values in place and counts its changes. Channel values are taken from tChParam[0].
 * The profile helpers read codec, depth and chroma limits out of the profile value, and the level
 * tables serve both the derivation and the repair.
 */
#include "platform/vcu/al_settings.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/vcu/al_pixmap.h"
#include "platform/vcu/vcu_sim_control.h"

namespace {

// Being listed makes a profile known, not usable with every format: the 4:4:4 profiles are here,
// yet AL_Settings_CheckValidity refuses the 4:4:4 chroma mode.
const uint32_t k_profiles[] = {
    AL_PROFILE_AVC_BASELINE,
    AL_PROFILE_AVC_C_BASELINE,
    AL_PROFILE_AVC_MAIN,
    AL_PROFILE_AVC_HIGH,
    AL_PROFILE_AVC_PROG_HIGH,
    AL_PROFILE_AVC_C_HIGH,
    AL_PROFILE_AVC_HIGH10,
    AL_PROFILE_AVC_HIGH10_INTRA,
    AL_PROFILE_AVC_HIGH_422,
    AL_PROFILE_AVC_HIGH_422_INTRA,
    AL_PROFILE_XAVC_HIGH10_INTRA_CBG,
    AL_PROFILE_XAVC_HIGH10_INTRA_VBR,
    AL_PROFILE_XAVC_HIGH_422_INTRA_CBG,
    AL_PROFILE_XAVC_HIGH_422_INTRA_VBR,
    AL_PROFILE_XAVC_LONG_GOP_MAIN_MP4,
    AL_PROFILE_XAVC_LONG_GOP_HIGH_MP4,
    AL_PROFILE_XAVC_LONG_GOP_HIGH_422_MXF,
    AL_PROFILE_HEVC_MAIN,
    AL_PROFILE_HEVC_MAIN10,
    AL_PROFILE_HEVC_MAIN_STILL,
    AL_PROFILE_HEVC_MONO,
    AL_PROFILE_HEVC_MONO10,
    AL_PROFILE_HEVC_MAIN_422,
    AL_PROFILE_HEVC_MAIN_422_10,
    AL_PROFILE_HEVC_MAIN_INTRA,
    AL_PROFILE_HEVC_MAIN10_INTRA,
    AL_PROFILE_HEVC_MAIN_422_10_INTRA,
    AL_PROFILE_HEVC_MAIN_12,
    AL_PROFILE_HEVC_MAIN_422_12,
    AL_PROFILE_HEVC_MAIN_444,
    AL_PROFILE_HEVC_MAIN_444_10,
    AL_PROFILE_HEVC_MAIN_422_INTRA,
    AL_PROFILE_HEVC_MAIN_444_INTRA,
    AL_PROFILE_HEVC_MAIN_444_10_INTRA,
    AL_PROFILE_HEVC_MAIN_444_STILL,
    AL_PROFILE_JPEG,
};

int round_down(int v, int a) { return v / a * a; }

// Luma samples per second and per picture of the levels (AVC table A-1,
// HEVC table A.8), with level_idc x 10 as the key.
struct level_limit {
    int level;
    uint64_t samples_per_second;
    uint32_t samples_per_picture;
};

// Both limits must never fall from one row to the next, in this table and the HEVC one, because
// pick_level stops at the first row that fits.
const level_limit k_avc_levels[] = {
    {10, 380160, 25344},        {11, 768000, 101376},       {12, 1536000, 101376},      {13, 3041280, 101376},
    {20, 3041280, 101376},      {21, 5068800, 202752},      {22, 5184000, 414720},      {30, 10368000, 414720},
    {31, 27648000, 921600},     {32, 55296000, 1310720},    {40, 62914560, 2097152},    {41, 62914560, 2097152},
    {42, 133693440, 2228224},   {50, 150994944, 5652480},   {51, 251658240, 9437184},   {52, 530841600, 9437184},
};

const level_limit k_hevc_levels[] = {
    {10, 552960, 36864},         {20, 3686400, 122880},       {21, 7372800, 245760},       {30, 16588800, 552960},
    {31, 33177600, 983040},      {40, 66846720, 2228224},     {41, 133693440, 2228224},    {50, 267386880, 8912896},
    {51, 534773760, 8912896},    {52, 1069547520, 8912896},   {60, 1069547520, 35651584},  {61, 2139095040, 35651584},
};

// Takes the first level whose picture and rate limits both hold. 1920x1080 at 30 pictures a second
// is 2073600 samples a picture and 62208000 a second, which gives 40 for either codec; at 60 the
// rate of 124416000 gives 42 for AVC and 41 for HEVC. A load beyond the table gets its last level,
// 52 or 61.
int pick_level(AL_ECodec codec, uint64_t pixels_per_picture, uint64_t pixels_per_second) {
    const level_limit* t = codec == AL_CODEC_AVC ? k_avc_levels : k_hevc_levels;
    size_t n = codec == AL_CODEC_AVC ? sizeof(k_avc_levels) / sizeof(k_avc_levels[0])
                                     : sizeof(k_hevc_levels) / sizeof(k_hevc_levels[0]);
    for (size_t i = 0; i < n; ++i)
        if (pixels_per_picture <= t[i].samples_per_picture && pixels_per_second <= t[i].samples_per_second)
            return t[i].level;
    return t[n - 1].level;
}

// A null stream silences the text only; the callers still count the error or change.
void report(FILE* out, const char* text) {
    if (out) fprintf(out, "%s\n", text);
}

// JPEG has no levels, and pick_level would use the HEVC table for it, so callers ask this first.
bool coded_with_levels(AL_ECodec codec) { return codec == AL_CODEC_AVC || codec == AL_CODEC_HEVC; }

bool profile_fits(AL_EProfile p, AL_EChromaMode mode, int depth) {
    if (depth > AL_GetProfileMaxBitDepth(p)) return false;
    AL_ECodec codec = AL_GetProfileCodec(p);
    AL_EChromaMode max_mode = AL_GetProfileMaxChromaMode(p);
    // A monochrome range-extension profile takes 4:0:0 alone, whereas the final comparison lets
    // the wider profiles take every mode up to their maximum. The HEVC profiles outside the range
    // extensions and the AVC profiles below High code 4:2:0 only, so 4:0:0 must be turned away
    // before that comparison would accept it.
    if (codec == AL_CODEC_HEVC && AL_GET_PROFILE_IDC(p) == 4 && max_mode == AL_CHROMA_MONO) return mode == AL_CHROMA_MONO;
    if (codec == AL_CODEC_HEVC && AL_GET_PROFILE_IDC(p) != 4) return mode == AL_CHROMA_4_2_0;
    if (codec == AL_CODEC_AVC && AL_GET_PROFILE_IDC(p) < 100) return mode == AL_CHROMA_4_2_0;
    return mode <= max_mode;
}

// The smallest profile of the same codec (intra when `p` is intra) that codes
// the format.
AL_EProfile fit_profile(AL_EProfile p, AL_EChromaMode mode, int depth) {
    bool intra = AL_IsIntraProfile(p);
    if (AL_GetProfileCodec(p) == AL_CODEC_AVC) {
        // 4:2:2 is tested before the depth because the High 4:2:2 profiles cover both 8 and 10
        // bits.
        if (mode == AL_CHROMA_4_2_2) return intra ? AL_PROFILE_AVC_HIGH_422_INTRA : AL_PROFILE_AVC_HIGH_422;
        if (depth > 8) return intra ? AL_PROFILE_AVC_HIGH10_INTRA : AL_PROFILE_AVC_HIGH10;
        return AL_PROFILE_AVC_HIGH;
    }
    if (mode == AL_CHROMA_MONO) return depth > 8 ? AL_PROFILE_HEVC_MONO10 : AL_PROFILE_HEVC_MONO;
    if (mode == AL_CHROMA_4_2_2) return intra ? AL_PROFILE_HEVC_MAIN_422_10_INTRA : depth > 8 ? AL_PROFILE_HEVC_MAIN_422_10 : AL_PROFILE_HEVC_MAIN_422;
    if (depth > 8) return intra ? AL_PROFILE_HEVC_MAIN10_INTRA : AL_PROFILE_HEVC_MAIN10;
    return intra ? AL_PROFILE_HEVC_MAIN_INTRA : AL_PROFILE_HEVC_MAIN;
}

}  // namespace

bool AL_IsKnownProfile(AL_EProfile p) {
    return std::find(std::begin(k_profiles), std::end(k_profiles), p) != std::end(k_profiles);
}

int AL_GetProfileMaxBitDepth(AL_EProfile p) {
    if (AL_GetProfileCodec(p) == AL_CODEC_JPEG) return 8;
    if (AL_GetProfileCodec(p) == AL_CODEC_AVC) return AL_GET_PROFILE_IDC(p) >= 110 ? 10 : 8;
    if (AL_GET_PROFILE_IDC(p) == 2) return 10;
    // For range extensions the 8-bit constraint flag decides. Without it the answer stops at 10,
    // the deepest coding AL_Settings_CheckValidity accepts.
    if (AL_GET_PROFILE_IDC(p) == 4) return (p & AL_RExt_MAX_8BIT) ? 8 : 10;
    return 8;
}

AL_EChromaMode AL_GetProfileMaxChromaMode(AL_EProfile p) {
    if (AL_GetProfileCodec(p) == AL_CODEC_JPEG) return AL_CHROMA_4_2_0;
    if (AL_GetProfileCodec(p) == AL_CODEC_AVC) return AL_GET_PROFILE_IDC(p) >= 122 ? AL_CHROMA_4_2_2 : AL_CHROMA_4_2_0;
    if (AL_GET_PROFILE_IDC(p) == 4) {
        // The tightest flag is tested first, since a monochrome profile also carries the 4:2:0
        // constraint and would otherwise be reported as 4:2:0.
        if (p & AL_RExt_MAX_MONO) return AL_CHROMA_MONO;
        if (p & AL_RExt_MAX_420) return AL_CHROMA_4_2_0;
        return AL_CHROMA_4_2_2;
    }
    return AL_CHROMA_4_2_0;
}

bool AL_IsIntraProfile(AL_EProfile p) {
    if (AL_GetProfileCodec(p) == AL_CODEC_JPEG) return true;
    if (AL_GetProfileCodec(p) == AL_CODEC_AVC)
        return (p & AL_CS_FLAGS(3)) != 0 || AL_GET_PROFILE_IDC(p) == 44;
    // Idc 3 is Main Still Picture, whose single picture is necessarily intra.
    return (AL_GET_PROFILE_IDC(p) == 4 && (p & AL_RExt_INTRA)) || AL_GET_PROFILE_IDC(p) == 3;
}

// Gives the colour primaries, transfer and matrix codes of the video usability information. A
// description without a case keeps 2, which means unspecified, and any output pointer may be null
// when that code is not wanted.
void AL_GetColourCodes(AL_EColourDescription d, int* pr, int* tr, int* mx) {
    int p = 2, t = 2, m = 2;
    switch (d) {
        case AL_COLOUR_DESC_BT_470_NTSC: p = 4, t = 4, m = 4; break;
        case AL_COLOUR_DESC_BT_601_NTSC: p = 6, t = 6, m = 6; break;
        case AL_COLOUR_DESC_BT_601_PAL: p = 5, t = 6, m = 5; break;
        case AL_COLOUR_DESC_BT_709: p = 1, t = 1, m = 1; break;
        case AL_COLOUR_DESC_BT_2020: p = 9, t = 14, m = 9; break;
        case AL_COLOUR_DESC_SMPTE_240M: p = 7, t = 7, m = 7; break;
        case AL_COLOUR_DESC_GENERIC_FILM: p = 8, t = 1, m = 1; break;
        default: break;
    }
    if (pr) *pr = p;
    if (tr) *tr = t;
    if (mx) *mx = m;
}

void AL_Settings_SetDefaults(AL_TEncSettings* s) {
    if (!s) return;
    // Wipes every channel and flag, including values the caller set earlier, so what is not
    // assigned below is zero.
    memset(s, 0, sizeof(*s));
    AL_TEncChanParam& c = s->tChParam[0];
    c.uSrcWidth = 1920;
    c.uSrcHeight = 1080;
    c.uEncWidth = 1920;
    c.uEncHeight = 1080;
    c.eChromaMode = AL_CHROMA_4_2_0;
    c.uLumaBitDepth = 8;
    c.uChromaBitDepth = 8;
    c.uSrcBitDepth = 8;
    c.eSrcMode = AL_SRC_RASTER;
    c.eProfile = AL_PROFILE_HEVC_MAIN;
    // Zero means not chosen yet: AL_Settings_SetDefaultParam replaces it with the smallest level
    // that fits.
    c.uLevel = 0;
    c.uTier = 0;
    c.eVideoMode = AL_VM_PROGRESSIVE;
    c.tCrop = AL_TCropInfo{false, 0, 0, 0, 0};
    c.tRCParam.eRCMode = AL_RC_CBR;
    c.tRCParam.uTargetBitRate = 4000000;
    c.tRCParam.uMaxBitRate = 4000000;
    c.tRCParam.uFrameRate = 30;
    // The real picture rate is uFrameRate * 1000 / uClkRatio, so 30 with 1001 gives 29.97.
    c.tRCParam.uClkRatio = 1000;
    c.tRCParam.iInitialQP = -1;
    c.tRCParam.iMinQP = 0;
    c.tRCParam.iMaxQP = 51;
    c.tRCParam.uCPBSize = 90000;
    c.tRCParam.uInitialRemDelay = 90000;
    c.tGopParam.eMode = AL_GOP_MODE_LOW_DELAY_P;
    c.tGopParam.uGopLength = 30;
    c.tGopParam.uNumB = 0;
    c.tGopParam.uFreqIDR = 1;
    c.tGopParam.bEnableLT = false;
    c.bVideoFullRange = false;
    c.eColourDescription = AL_COLOUR_DESC_BT_709;
    c.uLog2MaxCuSize = 5;
    c.uNumSlices = 1;
    c.bSubframeLatency = false;
    s->bEnableAUD = false;
    s->bEnableFillerData = vcu_sim::default_filler();
    s->bRotateStreamOffset = vcu_sim::default_wrap();
}

void AL_Settings_SetDefaultParam(AL_TEncSettings* s) {
    if (!s) return;
    AL_TEncChanParam& c = s->tChParam[0];
    // With a crop enabled the coded size stays as the caller set it; otherwise it always follows
    // the source size.
    if (!c.tCrop.bEnable) {
        c.uEncWidth = c.uSrcWidth;
        c.uEncHeight = c.uSrcHeight;
    }
    // Luma must be settled before chroma, which copies it. A depth that is already set is kept.
    if (c.uLumaBitDepth == 0) c.uLumaBitDepth = c.uSrcBitDepth ? c.uSrcBitDepth : 8;
    if (c.uChromaBitDepth == 0) c.uChromaBitDepth = c.uLumaBitDepth;
    AL_ECodec codec = AL_GetProfileCodec(c.eProfile);
    c.uLog2MaxCuSize = codec == AL_CODEC_AVC || codec == AL_CODEC_JPEG ? 4 : 5;  // 16x16: macroblocks, JPEG MCUs
    // Has to happen before the level is chosen, because the rate is divided by this value.
    if (c.tRCParam.uClkRatio == 0) c.tRCParam.uClkRatio = 1000;
    if (c.tRCParam.uMaxBitRate < c.tRCParam.uTargetBitRate) c.tRCParam.uMaxBitRate = c.tRCParam.uTargetBitRate;
    // A level set by the caller is left alone here, even if too low; AL_Settings_CheckCoherency
    // raises it. Multiplying by 1000 before dividing keeps the precision: 1920x1080 at 30 with
    // ratio 1001 gives 62145854 samples a second.
    if (c.uLevel == 0 && coded_with_levels(codec)) {
        uint64_t pic = static_cast<uint64_t>(c.uEncWidth) * c.uEncHeight;
        uint64_t rate = pic * c.tRCParam.uFrameRate * 1000 / c.tRCParam.uClkRatio;
        c.uLevel = static_cast<uint8_t>(pick_level(codec, pic, rate));
    }
    // One second of the maximum rate in the CPB.
    c.tRCParam.uCPBSize = 90000;
    // Both buffer values are overwritten whatever they held, so a caller who wants others must set
    // them after this call.
    c.tRCParam.uInitialRemDelay = 90000;
    if (c.tGopParam.eMode == AL_GOP_MODE_LOW_DELAY_P || c.tGopParam.eMode == AL_GOP_MODE_LOW_DELAY_B)
        c.tGopParam.uNumB = 0;
}

// Runs through all checks instead of stopping at the first failure, so one call reports
// everything. It returns the number of failures, 0 for settings that pass, and 1 for a null
// pointer.
int AL_Settings_CheckValidity(AL_TEncSettings* s, FILE* out) {
    if (!s) return 1;
    const AL_TEncChanParam& c = s->tChParam[0];
    int errors = 0;
    auto fail = [&](const char* text) {
        ++errors;
        report(out, text);
    };
    if (!AL_IsKnownProfile(c.eProfile)) fail("Invalid parameter: Profile");
    if (c.uSrcWidth < 64 || c.uSrcWidth > 4096 || c.uSrcHeight < 64 || c.uSrcHeight > 4096)
        fail("Invalid parameter: source size (64..4096)");
    // 4:2:0 and 4:2:2 both halve the chroma width, but only 4:2:0 halves the rows, so the height
    // check below is narrower.
    if (c.eChromaMode != AL_CHROMA_MONO && (c.uSrcWidth % 2))
        fail("Invalid parameter: width must be even");
    if (c.eChromaMode == AL_CHROMA_4_2_0 && (c.uSrcHeight % 2))
        fail("Invalid parameter: height must be even");
    if (c.eChromaMode == AL_CHROMA_4_4_4) fail("Invalid parameter: ChromaMode 4:4:4 not supported");
    if ((c.uLumaBitDepth != 8 && c.uLumaBitDepth != 10) || (c.uChromaBitDepth != 8 && c.uChromaBitDepth != 10))
        fail("Invalid parameter: BitDepth");
    if (c.uSrcBitDepth != 8 && c.uSrcBitDepth != 10) fail("Invalid parameter: SrcBitDepth");
    if (AL_GetProfileCodec(c.eProfile) == AL_CODEC_JPEG &&
        (c.eChromaMode != AL_CHROMA_4_2_0 || c.uLumaBitDepth != 8 || c.uChromaBitDepth != 8))
        fail("Invalid parameter: JPEG codes 4:2:0 8-bit pictures only");
    if (c.tRCParam.uFrameRate < 1 || c.tRCParam.uFrameRate > 120) fail("Invalid parameter: FrameRate (1..120)");
    if (c.tRCParam.uClkRatio != 1000 && c.tRCParam.uClkRatio != 1001) fail("Invalid parameter: ClkRatio");
    // Constant QP does not steer by bit rate, so the rate may then be anything, even 0.
    if (c.tRCParam.eRCMode != AL_RC_CONST_QP && c.tRCParam.uTargetBitRate < 10000)
        fail("Invalid parameter: BitRate");
    // A minimum above the maximum passes as long as both are within 0..51;
    // AL_Settings_CheckCoherency swaps them.
    if (c.tRCParam.iMinQP < 0 || c.tRCParam.iMaxQP > 51 || c.tRCParam.iMinQP > 51 || c.tRCParam.iMaxQP < 0)
        fail("Invalid parameter: QP window (0..51)");
    if (c.tGopParam.uGopLength < 1 || c.tGopParam.uGopLength > 1000) fail("Invalid parameter: Gop.Length (1..1000)");
    if (c.tGopParam.uNumB > 4) fail("Invalid parameter: Gop.NumB (0..4)");
    if (c.tCrop.bEnable) {
        // A crop may end exactly on the source edge: offset 960 with width 960 is accepted for a
        // 1920 source.
        if (c.tCrop.uWidth < 64 || c.tCrop.uHeight < 64 || c.tCrop.uX + c.tCrop.uWidth > c.uSrcWidth ||
            c.tCrop.uY + c.tCrop.uHeight > c.uSrcHeight)
            fail("Invalid parameter: crop outside the source");
    }
    if (c.uEncWidth < 64 || c.uEncHeight < 64 || c.uEncWidth > c.uSrcWidth || c.uEncHeight > c.uSrcHeight)
        fail("Invalid parameter: coded size");
    if (c.uNumSlices < 1) fail("Invalid parameter: NumSlices");
    return errors;
}

// Returns -1 when the source cannot be used, otherwise the number of corrections, 0 meaning
// nothing was touched. The profile is repaired first because the GOP steps further down ask
// whether the final profile is intra.
int AL_Settings_CheckCoherency(AL_TEncSettings* s, TFourCC tFourCC, FILE* out) {
    if (!s) return -1;
    AL_TEncChanParam& c = s->tChParam[0];
    if (!AL_IsKnownFourCC(tFourCC)) {
        report(out, "Unknown source FourCC");
        return -1;
    }
    int depth = std::max(c.uLumaBitDepth, c.uChromaBitDepth);
    // A deeper source is fine, such as a 10-bit picture coded at 8 bits; only the reverse is
    // refused.
    if (AL_GetBitDepth(tFourCC) < depth) {
        report(out, "Source bit depth lower than the coded bit depth");
        return -1;
    }
    int changes = 0;
    // JPEG is left out because fit_profile returns only AVC and HEVC profiles and would change the
    // codec.
    if (AL_IsKnownProfile(c.eProfile) && AL_GetProfileCodec(c.eProfile) != AL_CODEC_JPEG &&
        !profile_fits(c.eProfile, c.eChromaMode, depth)) {
        c.eProfile = fit_profile(c.eProfile, c.eChromaMode, depth);
        report(out, "!! Profile raised to fit the chroma mode and bit depth !!");
        ++changes;
    }
    if (c.tRCParam.iMinQP > c.tRCParam.iMaxQP) {
        std::swap(c.tRCParam.iMinQP, c.tRCParam.iMaxQP);
        report(out, "!! QP window swapped !!");
        ++changes;
    }
    // Constant bit rate needs maximum and target to be equal. This adjustment prints nothing but
    // is counted, and it leaves the next test to the other rate-control modes.
    if (c.tRCParam.eRCMode == AL_RC_CBR && c.tRCParam.uMaxBitRate != c.tRCParam.uTargetBitRate) {
        c.tRCParam.uMaxBitRate = c.tRCParam.uTargetBitRate;
        ++changes;
    }
    if (c.tRCParam.uMaxBitRate < c.tRCParam.uTargetBitRate) {
        c.tRCParam.uMaxBitRate = c.tRCParam.uTargetBitRate;
        report(out, "!! MaxBitRate raised to the target bit rate !!");
        ++changes;
    }
    bool low_delay =
        c.tGopParam.eMode == AL_GOP_MODE_LOW_DELAY_P || c.tGopParam.eMode == AL_GOP_MODE_LOW_DELAY_B;
    // Low-delay modes and intra profiles cannot use B pictures.
    if ((low_delay || AL_IsIntraProfile(c.eProfile)) && c.tGopParam.uNumB) {
        c.tGopParam.uNumB = 0;
        report(out, "!! Gop.NumB set to 0 !!");
        ++changes;
    }
    if (AL_IsIntraProfile(c.eProfile) && c.tGopParam.uGopLength != 1) {
        c.tGopParam.uGopLength = 1;
        report(out, "!! Gop.Length set to 1 for an intra profile !!");
        ++changes;
    }
    if (c.tCrop.bEnable) {
        // Offset and width go down to even values, so 101 becomes 100 and the crop starts and ends
        // on whole chroma samples.
        uint32_t x = static_cast<uint32_t>(round_down(static_cast<int>(c.tCrop.uX), 2));
        uint32_t w = static_cast<uint32_t>(round_down(static_cast<int>(c.tCrop.uWidth), 2));
        if (x != c.tCrop.uX || w != c.tCrop.uWidth) {
            c.tCrop.uX = x;
            c.tCrop.uWidth = w;
            ++changes;
        }
    }
    AL_ECodec codec = AL_GetProfileCodec(c.eProfile);
    if (coded_with_levels(codec)) {
        uint64_t pic = static_cast<uint64_t>(c.uEncWidth) * c.uEncHeight;
        // The lower bound of 1 avoids a division by zero if AL_Settings_SetDefaultParam did not
        // run and the ratio is still 0.
        uint64_t rate = pic * c.tRCParam.uFrameRate * 1000 / std::max<uint16_t>(c.tRCParam.uClkRatio, 1);
        int needed = pick_level(codec, pic, rate);
        // The level is only raised, so a higher one chosen by the caller stays.
        if (c.uLevel < needed) {
            c.uLevel = static_cast<uint8_t>(needed);
            report(out, "!! Level raised to fit the picture size and rate !!");
            ++changes;
        }
    }
    return changes;
}

// Bounds a coded picture by its raw size plus a margin. For 1920x1080 4:2:0 at 8 bits, 3110400 raw
// bytes plus 194400 and 4096 give 3308896, already a multiple of 32. The profile and the last
// argument do not affect the result.
uint32_t AL_GetMaxNalSize(AL_TDimension d, AL_EChromaMode mode, int depth, AL_EProfile, int) {
    uint64_t luma = static_cast<uint64_t>(std::max(d.iWidth, 16)) * std::max(d.iHeight, 16);
    uint64_t chroma = mode == AL_CHROMA_MONO ? 0 : mode == AL_CHROMA_4_2_0 ? luma / 2 : mode == AL_CHROMA_4_2_2 ? luma : 2 * luma;
    uint64_t bytes = (luma + chroma) * static_cast<uint64_t>(std::max(depth, 8)) / 8;
    // PCM coding bound plus headers, rounded to 32.
    bytes = bytes + bytes / 16 + 4096;
    bytes = (bytes + 31) / 32 * 32;
    // The cap keeps the size representable as a positive signed 32-bit value.
    return static_cast<uint32_t>(std::min<uint64_t>(bytes, 0x7fffffffu));
}

uint32_t AL_GetMitigatedMaxNalSize(AL_TDimension d, AL_EChromaMode mode, int depth) {
    uint64_t full = AL_GetMaxNalSize(d, mode, depth, 0, 0);
    // Half the full bound, but at least 256 KiB: 1920x1080 4:2:0 at 8 bits gets 1654464 bytes
    // after rounding, while 64x64 gets the floor of 262144.
    uint64_t bytes = std::max<uint64_t>(full / 2, 256 * 1024);
    bytes = (bytes + 31) / 32 * 32;
    return static_cast<uint32_t>(std::min<uint64_t>(bytes, 0x7fffffffu));
}

// The settings pointer must not be null. Widening the first factor makes the whole product 64-bit;
// 1920x1080 at 60 yields 124416000 samples a second, and a zero clock ratio counts as 1000.
uint64_t AL_Settings_GetPixelRate(const AL_TEncSettings* s) {
    const AL_TEncChanParam& c = s->tChParam[0];
    uint16_t ratio = c.tRCParam.uClkRatio ? c.tRCParam.uClkRatio : 1000;
    return static_cast<uint64_t>(c.uEncWidth) * c.uEncHeight * c.tRCParam.uFrameRate * 1000 / ratio;
}

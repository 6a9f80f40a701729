// Encoder settings of the VCU interface.
//
// Usage: AL_Settings_SetDefaults, edit channel 0, AL_Settings_SetDefaultParam
// (completes the values that depend on the edits), AL_Settings_CheckValidity
// (error count), AL_Settings_CheckCoherency (adjusts, -1 on a fatal conflict).
#pragma once
#include <cstdio>

#include "platform/vcu/al_types.h"

// ---- profile identifiers ------------------------------------------------------
// A 32-bit word: codec in the top byte (0 AVC, 1 HEVC, 2 JPEG), the profile_idc of
// the standard in the low byte, and flags:
//   AVC:  bits 8..15 the constraint_set0..7 flags (bit 11 = constraint_set3,
//         the intra flag of the High 10/4:2:2 intra profiles), bit 20 XAVC,
//         bit 21 XAVC intra VBR, bit 22 XAVC 4:2:2 long GOP.
//   HEVC: bits 23 down to 15 the range-extension constraint flags in
//         bitstream order (max_12bit, max_10bit, max_8bit, max_422chroma,
//         max_420chroma, max_monochrome, intra, one_picture_only,
//         lower_bit_rate).
// These are the identifiers stored in the settings and offered by the web
// pages, so their values are fixed.
typedef uint32_t AL_EProfile;

constexpr uint32_t AL_PROFILE_AVC = 0x00u << 24;
constexpr uint32_t AL_PROFILE_HEVC = 0x01u << 24;
constexpr uint32_t AL_PROFILE_JPEG_CODEC = 0x02u << 24;
constexpr uint32_t AL_CS_FLAGS(uint32_t n) { return 1u << (8 + n); }    // AVC constraint_set<n>
constexpr uint32_t AL_RExt_FLAGS(uint32_t n) { return 1u << (23 - n); }  // HEVC RExt flag <n>
constexpr uint32_t AL_PROFILE_XAVC_FLAG = 1u << 20;
constexpr uint32_t AL_PROFILE_XAVC_VBR_FLAG = 1u << 21;
constexpr uint32_t AL_PROFILE_XAVC_LONG_GOP_FLAG = 1u << 22;

enum : uint32_t {
    AL_RExt_MAX_12BIT = AL_RExt_FLAGS(0),
    AL_RExt_MAX_10BIT = AL_RExt_FLAGS(1),
    AL_RExt_MAX_8BIT = AL_RExt_FLAGS(2),
    AL_RExt_MAX_422 = AL_RExt_FLAGS(3),
    AL_RExt_MAX_420 = AL_RExt_FLAGS(4),
    AL_RExt_MAX_MONO = AL_RExt_FLAGS(5),
    AL_RExt_INTRA = AL_RExt_FLAGS(6),
    AL_RExt_ONE_PICTURE = AL_RExt_FLAGS(7),
    AL_RExt_LOWER_BITRATE = AL_RExt_FLAGS(8),
};

enum : uint32_t {
    AL_PROFILE_AVC_BASELINE = AL_PROFILE_AVC | 66,
    AL_PROFILE_AVC_C_BASELINE = AL_PROFILE_AVC | 66 | AL_CS_FLAGS(1),
    AL_PROFILE_AVC_MAIN = AL_PROFILE_AVC | 77,
    AL_PROFILE_AVC_EXTENDED = AL_PROFILE_AVC | 88,
    AL_PROFILE_AVC_HIGH = AL_PROFILE_AVC | 100,
    AL_PROFILE_AVC_PROG_HIGH = AL_PROFILE_AVC | 100 | AL_CS_FLAGS(4),
    AL_PROFILE_AVC_C_HIGH = AL_PROFILE_AVC | 100 | AL_CS_FLAGS(4) | AL_CS_FLAGS(5),
    AL_PROFILE_AVC_HIGH10 = AL_PROFILE_AVC | 110,
    AL_PROFILE_AVC_HIGH10_INTRA = AL_PROFILE_AVC | 110 | AL_CS_FLAGS(3),
    AL_PROFILE_AVC_HIGH_422 = AL_PROFILE_AVC | 122,
    AL_PROFILE_AVC_HIGH_422_INTRA = AL_PROFILE_AVC | 122 | AL_CS_FLAGS(3),
    AL_PROFILE_AVC_CAVLC444_INTRA = AL_PROFILE_AVC | 44,
    AL_PROFILE_XAVC_HIGH10_INTRA_CBG = AL_PROFILE_AVC_HIGH10_INTRA | AL_PROFILE_XAVC_FLAG,
    AL_PROFILE_XAVC_HIGH10_INTRA_VBR = AL_PROFILE_AVC_HIGH10_INTRA | AL_PROFILE_XAVC_FLAG | AL_PROFILE_XAVC_VBR_FLAG,
    AL_PROFILE_XAVC_HIGH_422_INTRA_CBG = AL_PROFILE_AVC_HIGH_422_INTRA | AL_PROFILE_XAVC_FLAG,
    AL_PROFILE_XAVC_HIGH_422_INTRA_VBR =
        AL_PROFILE_AVC_HIGH_422_INTRA | AL_PROFILE_XAVC_FLAG | AL_PROFILE_XAVC_VBR_FLAG,
    AL_PROFILE_XAVC_LONG_GOP_MAIN_MP4 = AL_PROFILE_AVC_MAIN | AL_PROFILE_XAVC_FLAG,
    AL_PROFILE_XAVC_LONG_GOP_HIGH_MP4 = AL_PROFILE_AVC_HIGH | AL_PROFILE_XAVC_FLAG,
    AL_PROFILE_XAVC_LONG_GOP_HIGH_422_MXF = AL_PROFILE_AVC_HIGH_422 | AL_PROFILE_XAVC_FLAG | AL_PROFILE_XAVC_LONG_GOP_FLAG,

    AL_PROFILE_HEVC_MAIN = AL_PROFILE_HEVC | 1,
    AL_PROFILE_HEVC_MAIN10 = AL_PROFILE_HEVC | 2,
    AL_PROFILE_HEVC_MAIN_STILL = AL_PROFILE_HEVC | 3,
    AL_PROFILE_HEVC_RExt = AL_PROFILE_HEVC | 4,
    AL_PROFILE_HEVC_MONO = AL_PROFILE_HEVC_RExt | AL_RExt_MAX_12BIT | AL_RExt_MAX_10BIT | AL_RExt_MAX_8BIT |
                           AL_RExt_MAX_422 | AL_RExt_MAX_420 | AL_RExt_MAX_MONO | AL_RExt_LOWER_BITRATE,
    AL_PROFILE_HEVC_MONO10 = AL_PROFILE_HEVC_RExt | AL_RExt_MAX_12BIT | AL_RExt_MAX_10BIT | AL_RExt_MAX_422 |
                             AL_RExt_MAX_420 | AL_RExt_MAX_MONO | AL_RExt_LOWER_BITRATE,
    AL_PROFILE_HEVC_MAIN_12 =
        AL_PROFILE_HEVC_RExt | AL_RExt_MAX_12BIT | AL_RExt_MAX_422 | AL_RExt_MAX_420 | AL_RExt_LOWER_BITRATE,
    AL_PROFILE_HEVC_MAIN_422 = AL_PROFILE_HEVC_RExt | AL_RExt_MAX_12BIT | AL_RExt_MAX_10BIT | AL_RExt_MAX_8BIT |
                               AL_RExt_MAX_422 | AL_RExt_LOWER_BITRATE,
    AL_PROFILE_HEVC_MAIN_422_10 = AL_PROFILE_HEVC_RExt | AL_RExt_MAX_12BIT | AL_RExt_MAX_10BIT | AL_RExt_MAX_422 |
                                  AL_RExt_LOWER_BITRATE,
    AL_PROFILE_HEVC_MAIN_422_12 = AL_PROFILE_HEVC_RExt | AL_RExt_MAX_12BIT | AL_RExt_MAX_422 | AL_RExt_LOWER_BITRATE,
    AL_PROFILE_HEVC_MAIN_444 =
        AL_PROFILE_HEVC_RExt | AL_RExt_MAX_12BIT | AL_RExt_MAX_10BIT | AL_RExt_MAX_8BIT | AL_RExt_LOWER_BITRATE,
    AL_PROFILE_HEVC_MAIN_444_10 = AL_PROFILE_HEVC_RExt | AL_RExt_MAX_12BIT | AL_RExt_MAX_10BIT | AL_RExt_LOWER_BITRATE,
    AL_PROFILE_HEVC_MAIN_INTRA = AL_PROFILE_HEVC_RExt | AL_RExt_MAX_12BIT | AL_RExt_MAX_10BIT | AL_RExt_MAX_8BIT |
                                 AL_RExt_MAX_422 | AL_RExt_MAX_420 | AL_RExt_INTRA,
    AL_PROFILE_HEVC_MAIN10_INTRA =
        AL_PROFILE_HEVC_RExt | AL_RExt_MAX_12BIT | AL_RExt_MAX_10BIT | AL_RExt_MAX_422 | AL_RExt_MAX_420 | AL_RExt_INTRA,
    AL_PROFILE_HEVC_MAIN_422_INTRA = AL_PROFILE_HEVC_RExt | AL_RExt_MAX_12BIT | AL_RExt_MAX_10BIT | AL_RExt_MAX_8BIT |
                                     AL_RExt_MAX_422 | AL_RExt_INTRA,
    AL_PROFILE_HEVC_MAIN_422_10_INTRA =
        AL_PROFILE_HEVC_RExt | AL_RExt_MAX_12BIT | AL_RExt_MAX_10BIT | AL_RExt_MAX_422 | AL_RExt_INTRA,
    AL_PROFILE_HEVC_MAIN_444_INTRA =
        AL_PROFILE_HEVC_RExt | AL_RExt_MAX_12BIT | AL_RExt_MAX_10BIT | AL_RExt_MAX_8BIT | AL_RExt_INTRA,
    AL_PROFILE_HEVC_MAIN_444_10_INTRA = AL_PROFILE_HEVC_RExt | AL_RExt_MAX_12BIT | AL_RExt_MAX_10BIT | AL_RExt_INTRA,
    AL_PROFILE_HEVC_MAIN_444_STILL = AL_PROFILE_HEVC_RExt | AL_RExt_MAX_12BIT | AL_RExt_MAX_10BIT | AL_RExt_MAX_8BIT |
                                     AL_RExt_INTRA | AL_RExt_ONE_PICTURE,

    // Baseline JPEG (sequential DCT, Huffman coding): 4:2:0 8-bit pictures,
    // each one coded on its own.
    AL_PROFILE_JPEG = AL_PROFILE_JPEG_CODEC,
};

inline AL_ECodec AL_GetProfileCodec(AL_EProfile p) {
    switch (p >> 24) {
        case 0: return AL_CODEC_AVC;
        case 1: return AL_CODEC_HEVC;
        case 2: return AL_CODEC_JPEG;
        default: return AL_CODEC_INVALID;
    }
}
inline int AL_GET_PROFILE_IDC(AL_EProfile p) { return static_cast<int>(p & 0xff); }
// True for the identifiers above (other words are refused by the checks).
bool AL_IsKnownProfile(AL_EProfile eProfile);
// Largest bit depth and chroma mode a profile can code.
int AL_GetProfileMaxBitDepth(AL_EProfile eProfile);
AL_EChromaMode AL_GetProfileMaxChromaMode(AL_EProfile eProfile);
// All-intra profiles (every picture an IDR; every JPEG picture).
bool AL_IsIntraProfile(AL_EProfile eProfile);

// ---- rate control, GOP, colour -------------------------------------------------
typedef enum {
    AL_RC_CONST_QP = 0,
    AL_RC_CBR = 1,
    AL_RC_VBR = 2,
} AL_ERateCtrlMode;

typedef struct {
    AL_ERateCtrlMode eRCMode;
    uint32_t uTargetBitRate;  // bit/s
    uint32_t uMaxBitRate;     // bit/s
    uint16_t uFrameRate;      // frames per second (x 1000 / uClkRatio)
    uint16_t uClkRatio;       // 1000, or 1001 for the NTSC rates
    int16_t iInitialQP;       // -1: chosen by the encoder
    int16_t iMinQP;
    int16_t iMaxQP;
    uint32_t uCPBSize;        // coded picture buffer, 90 kHz ticks
    uint32_t uInitialRemDelay;
} AL_TRCParam;

typedef enum {
    AL_GOP_MODE_DEFAULT = 0,      // uNumB B pictures between P pictures
    AL_GOP_MODE_PYRAMIDAL = 1,    // B pictures in a pyramid
    AL_GOP_MODE_LOW_DELAY_P = 2,  // I then P pictures only
    AL_GOP_MODE_LOW_DELAY_B = 3,  // I then forward-only B pictures (coded as P here)
} AL_EGopCtrlMode;

typedef struct {
    AL_EGopCtrlMode eMode;
    uint16_t uGopLength;  // pictures from one intra picture to the next; 1: all intra
    uint8_t uNumB;        // B pictures between two references (modes 0 and 1)
    uint32_t uFreqIDR;    // every how many GOP starts an IDR is coded; 0: the first picture only
    bool bEnableLT;
} AL_TGopParam;

// Colour description of the stream (primaries, transfer and matrix of the
// video usability information).
typedef enum {
    AL_COLOUR_DESC_RESERVED = 0,
    AL_COLOUR_DESC_UNSPECIFIED = 1,
    AL_COLOUR_DESC_BT_470_NTSC = 2,  // primaries 4
    AL_COLOUR_DESC_BT_601_NTSC = 3,  // primaries 6, SMPTE 170M
    AL_COLOUR_DESC_BT_601_PAL = 4,   // primaries 5, BT.470 BG
    AL_COLOUR_DESC_BT_709 = 5,       // primaries 1
    AL_COLOUR_DESC_BT_2020 = 6,      // primaries 9
    AL_COLOUR_DESC_SMPTE_240M = 7,   // primaries 7
    AL_COLOUR_DESC_GENERIC_FILM = 8,
} AL_EColourDescription;

// Colour primaries / transfer / matrix codes (ITU-T H.273) of a description;
// 2 (unspecified) for each when it has none.
void AL_GetColourCodes(AL_EColourDescription eDesc, int* pPrimaries, int* pTransfer, int* pMatrix);

typedef enum {
    AL_VM_PROGRESSIVE = 0,
    AL_VM_INTERLACED_TOP = 1,
    AL_VM_INTERLACED_BOTTOM = 2,
} AL_EVideoMode;

typedef struct {
    bool bEnable;
    uint32_t uX;
    uint32_t uY;
    uint32_t uWidth;
    uint32_t uHeight;
} AL_TCropInfo;

// Parameters of one encoder channel.
typedef struct {
    uint16_t uSrcWidth;   // picture size of the source
    uint16_t uSrcHeight;
    uint16_t uEncWidth;   // coded size (the crop size when cropping)
    uint16_t uEncHeight;
    AL_EChromaMode eChromaMode;  // picture format ...
    uint8_t uLumaBitDepth;       // ... with the coded bit depths
    uint8_t uChromaBitDepth;
    uint8_t uSrcBitDepth;  // bit depth of the source pictures
    AL_ESrcMode eSrcMode;
    AL_EProfile eProfile;
    uint8_t uLevel;  // level_idc x 10 (AVC 40 = 4.0; HEVC 51 = 5.1); 0: chosen from the size and rate
    uint8_t uTier;   // HEVC: 0 main, 1 high
    AL_EVideoMode eVideoMode;
    AL_TCropInfo tCrop;  // part of the source that is coded
    AL_TRCParam tRCParam;
    AL_TGopParam tGopParam;
    bool bVideoFullRange;
    AL_EColourDescription eColourDescription;
    uint8_t uLog2MaxCuSize;  // 4 for AVC macroblocks, 5 or 6 for HEVC
    uint16_t uNumSlices;
    bool bSubframeLatency;
} AL_TEncChanParam;

typedef struct {
    AL_TEncChanParam tChParam[1];
    bool bEnableAUD;
    // CBR streams are padded to the target rate with filler-data NAL units,
    // each reported as a section with AL_SECTION_FILLER_FLAG whose payload
    // the reader writes.
    bool bEnableFillerData;
    // Each picture starts at a moving offset in its stream buffer, so that
    // sections wrap around the end of the buffer (the buffer is a ring).
    bool bRotateStreamOffset;
} AL_TEncSettings;

// Factory settings: HEVC Main, 1920x1080 4:2:0 8-bit at 30 fps, CBR
// 4 Mbit/s, GOP 30 of low-delay P pictures with an IDR at every GOP start.
void AL_Settings_SetDefaults(AL_TEncSettings* pSettings);
// Completes what depends on the edited values (coded size without crop,
// level, CPB size, largest coding unit, the coded bit depths from the
// source bit depth).
void AL_Settings_SetDefaultParam(AL_TEncSettings* pSettings);
// Number of errors (each printed to `pOut` when it is not null).
int AL_Settings_CheckValidity(AL_TEncSettings* pSettings, FILE* pOut);
// Adjusts fields that do not fit together (a profile too small for the
// chroma mode or bit depth is raised, QP window order, maximum bit rate,
// B pictures of the low-delay and intra modes, level, crop alignment);
// returns the number of adjustments, or -1 on a fatal conflict with the
// source FourCC (unknown FourCC, or less bit depth than coded).
int AL_Settings_CheckCoherency(AL_TEncSettings* pSettings, TFourCC tFourCC, FILE* pOut);

// Largest size of the NAL units of one coded picture (bytes).
uint32_t AL_GetMaxNalSize(AL_TDimension tDim, AL_EChromaMode eMode, int iBitDepth, AL_EProfile eProfile, int iLevel);
// Smaller bound that real streams keep to, used to size stream buffers.
uint32_t AL_GetMitigatedMaxNalSize(AL_TDimension tDim, AL_EChromaMode eMode, int iBitDepth);

// Pixels per second a channel of these settings takes from the scheduler.
uint64_t AL_Settings_GetPixelRate(const AL_TEncSettings* pSettings);

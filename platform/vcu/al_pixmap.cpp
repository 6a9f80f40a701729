/*
 * Describes raster picture formats from one small table and derives line bytes, pitches, plane
 * sizes and packed 10-bit words from them. The FourCC getters share find(); for a code it does not
 * hold, chroma mode and bit depth fall back to 4:2:2 and 10 bits, so a caller that must notice an
 * unknown code asks AL_IsKnownFourCC or AL_GetPicFormat first. AL_GetPictureSize adds up what
 * AL_GetPlaneSize gives for both planes. Nothing here changes shared state, so the calls need no
 * order.
 */
#include "platform/vcu/al_pixmap.h"

namespace {

struct fourcc_entry {
    TFourCC fourcc;
    AL_EChromaMode chroma;
    uint8_t depth;
    const char* name;
};

const fourcc_entry k_formats[] = {
    {FOURCC_Y800, AL_CHROMA_MONO, 8, "Y800"},  {FOURCC_XV10, AL_CHROMA_MONO, 10, "XV10"},
    {FOURCC_NV12, AL_CHROMA_4_2_0, 8, "NV12"}, {FOURCC_XV15, AL_CHROMA_4_2_0, 10, "XV15"},
    {FOURCC_NV16, AL_CHROMA_4_2_2, 8, "NV16"}, {FOURCC_XV20, AL_CHROMA_4_2_2, 10, "XV20"},
};

const fourcc_entry* find(TFourCC f) {
    for (const auto& e : k_formats)
        if (e.fourcc == f) return &e;
    return nullptr;
}

// Division instead of a bit mask lets any positive alignment work, not just powers of two; 0 and 1
// leave the value alone.
int align_up(int v, int a) { return a > 1 ? (v + a - 1) / a * a : v; }

}  // namespace

TFourCC AL_GetFourCC(AL_TPicFormat f) {
    if (f.bCompressed || f.eStorageMode != AL_FB_RASTER) return 0;
    for (const auto& e : k_formats)
        if (e.chroma == f.eChromaMode && e.depth == f.uBitDepth) return e.fourcc;
    return 0;
}

bool AL_GetPicFormat(TFourCC tFourCC, AL_TPicFormat* p) {
    const fourcc_entry* e = find(tFourCC);
    if (!e || !p) return false;
    *p = AL_TPicFormat{e->chroma, e->depth, AL_FB_RASTER, false};
    return true;
}

AL_EChromaMode AL_GetChromaMode(TFourCC tFourCC) {
    const fourcc_entry* e = find(tFourCC);
    return e ? e->chroma : AL_CHROMA_4_2_2;
}

uint8_t AL_GetBitDepth(TFourCC tFourCC) {
    const fourcc_entry* e = find(tFourCC);
    return e ? e->depth : 10;
}

AL_EFbStorageMode AL_GetStorageMode(TFourCC) { return AL_FB_RASTER; }

bool AL_Is10bitPacked(TFourCC tFourCC) { return AL_GetBitDepth(tFourCC) == 10; }

bool AL_IsSemiPlanar(TFourCC tFourCC) { return AL_GetChromaMode(tFourCC) != AL_CHROMA_MONO; }

bool AL_IsKnownFourCC(TFourCC tFourCC) { return find(tFourCC) != nullptr; }

const char* AL_FourCCName(TFourCC tFourCC) {
    const fourcc_entry* e = find(tFourCC);
    return e ? e->name : "????";
}

AL_EFbStorageMode AL_GetSrcStorageMode(AL_ESrcMode) { return AL_FB_RASTER; }

int AL_GetRasterLineBytes(int iWidth, uint8_t uBitDepth) {
    if (iWidth <= 0) return 0;
    // A started word counts whole: 1920 samples need 640 words or 2560 bytes, 1921 need 641 words
    // or 2564 bytes.
    if (uBitDepth > 8) return (iWidth + 2) / 3 * 4;
    return iWidth;
}

int AL_GetMinPitch(int iWidth, uint8_t uBitDepth, AL_EFbStorageMode, int iBurstAlignment) {
    return align_up(AL_GetRasterLineBytes(iWidth, uBitDepth), iBurstAlignment);
}

int AL_GetChromaPitch(TFourCC tFourCC, int iLumaPitch) {
    return AL_GetChromaMode(tFourCC) == AL_CHROMA_MONO ? 0 : iLumaPitch;
}

int AL_GetPixMapPlanes(AL_EChromaMode eChromaMode, AL_EPlaneId pPlanes[AL_PLANE_MAX]) {
    pPlanes[0] = AL_PLANE_Y;
    // The second entry of pPlanes stays unwritten for 4:0:0, so callers must go by the returned
    // count.
    if (eChromaMode == AL_CHROMA_MONO) return 1;
    pPlanes[1] = AL_PLANE_UV;
    return 2;
}

int AL_GetChromaRows(AL_EChromaMode eChromaMode, int iHeight) {
    switch (eChromaMode) {
        case AL_CHROMA_MONO: return 0;
        case AL_CHROMA_4_2_0: return (iHeight + 1) / 2;
        default: return iHeight;
    }
}

int AL_GetPlaneSize(AL_EPlaneId ePlane, int iLumaPitch, int iHeight, AL_EChromaMode eChromaMode) {
    // With pitch 1920, 1080 rows are already a multiple of 8 and give 2073600 bytes, plus 1036800
    // for 4:2:0 chroma; 1082 rows would be sized as 1088.
    int luma = iLumaPitch * align_up(iHeight, 8);
    if (ePlane == AL_PLANE_Y) return luma;
    switch (eChromaMode) {
        case AL_CHROMA_MONO: return 0;
        case AL_CHROMA_4_2_0: return luma / 2;
        default: return luma;
    }
}

int AL_GetPictureSize(TFourCC tFourCC, int iLumaPitch, int iHeight) {
    AL_EChromaMode mode = AL_GetChromaMode(tFourCC);
    return AL_GetPlaneSize(AL_PLANE_Y, iLumaPitch, iHeight, mode) +
           AL_GetPlaneSize(AL_PLANE_UV, iLumaPitch, iHeight, mode);
}

void AL_Pack10(const uint16_t* s, int n, uint32_t* w) {
    int full = n / 3;
    // The mask keeps a sample above 1023 from spilling into its neighbour's bits.
    for (int i = 0; i < full; ++i, s += 3)
        w[i] = (s[0] & 0x3ffu) | ((s[1] & 0x3ffu) << 10) | ((s[2] & 0x3ffu) << 20);
    int rest = n - full * 3;
    if (rest) {
        uint32_t v = s[0] & 0x3ffu;
        if (rest > 1) v |= (s[1] & 0x3ffu) << 10;
        w[full] = v;
    }
}

void AL_Unpack10(const uint32_t* w, int n, uint16_t* s) {
    int full = n / 3;
    for (int i = 0; i < full; ++i, s += 3) {
        uint32_t v = w[i];
        s[0] = v & 0x3ff;
        s[1] = (v >> 10) & 0x3ff;
        s[2] = (v >> 20) & 0x3ff;
    }
    int rest = n - full * 3;
    // With no samples left over the loop does not run, so the word after the last full one is
    // never read.
    for (int k = 0; k < rest; ++k) s[k] = (w[full] >> (10 * k)) & 0x3ff;
}

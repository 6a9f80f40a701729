/*
 * Maps a FourCC to chroma mode and bit depth and derives pitches, plane offset and total size from
 * them, luma first because the chroma values build on it.
 */
#include "media/picture_layout.h"

#include "platform/vcu/al_pixmap.h"
#include "platform/vcu/al_types.h"

picture_layout pool_picture_layout(uint32_t fourcc, int width, int height) {
    picture_layout l;
    AL_EChromaMode chroma = AL_CHROMA_4_2_2;
    uint8_t depth = 10;
    switch (fourcc) {
        case FOURCC_Y800: chroma = AL_CHROMA_MONO, depth = 8; break;
        case FOURCC_XV10: chroma = AL_CHROMA_MONO, depth = 10; break;
        case FOURCC_NV12: chroma = AL_CHROMA_4_2_0, depth = 8; break;
        case FOURCC_XV15: chroma = AL_CHROMA_4_2_0, depth = 10; break;
        case FOURCC_NV16: chroma = AL_CHROMA_4_2_2, depth = 8; break;
        case FOURCC_XV20: chroma = AL_CHROMA_4_2_2, depth = 10; break;
        default: break;
    }
    l.width = width;
    l.height = height;
    l.bit_depth = depth;
    l.chroma_mode = chroma;
    // The chroma pitch is computed from this one, so the order matters.
    l.luma_pitch = AL_GetMinPitch(width, depth, AL_GetStorageMode(fourcc), AL_ENC_BURST_ALIGNMENT);
    l.chroma_pitch = chroma == AL_CHROMA_MONO ? 0 : AL_GetChromaPitch(fourcc, l.luma_pitch);
    l.chroma_rows = AL_GetChromaRows(chroma, height);
    // Planes are sized for the height rounded up to 8 rows.
    const int rows = (height + 7) / 8 * 8;
    // Chroma follows luma directly, so the luma plane's size is its offset; a height of 1084
    // counts as 1088 rows here, while chroma_rows keeps the real height. Monochrome pictures end
    // at this offset.
    l.chroma_offset = AL_GetPlaneSize(AL_PLANE_Y, l.luma_pitch, rows, chroma);
    l.size = l.chroma_offset + (chroma == AL_CHROMA_MONO ? 0 : AL_GetPlaneSize(AL_PLANE_UV, l.luma_pitch, rows, chroma));
    return l;
}

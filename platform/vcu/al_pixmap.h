// Picture-format helpers of the VCU interface: FourCC <-> format, pitches,
// planes and plane sizes, and the 10-bit packing of the XV formats (three
// 10-bit samples in the low 30 bits of one little-endian 32-bit word).
#pragma once
#include "platform/vcu/al_types.h"

// FourCC of a picture format; 0 when the format has none.
TFourCC AL_GetFourCC(AL_TPicFormat tPicFormat);
// Picture format of a FourCC; false for an unknown FourCC.
bool AL_GetPicFormat(TFourCC tFourCC, AL_TPicFormat* pPicFormat);
AL_EChromaMode AL_GetChromaMode(TFourCC tFourCC);  // 4:2:2 for an unknown FourCC
uint8_t AL_GetBitDepth(TFourCC tFourCC);            // 10 for an unknown FourCC
AL_EFbStorageMode AL_GetStorageMode(TFourCC tFourCC);
bool AL_Is10bitPacked(TFourCC tFourCC);
bool AL_IsSemiPlanar(TFourCC tFourCC);
bool AL_IsKnownFourCC(TFourCC tFourCC);
// "NV12" etc.; "????" for an unknown one. Static storage per FourCC value.
const char* AL_FourCCName(TFourCC tFourCC);

// Storage of the settings' source mode.
AL_EFbStorageMode AL_GetSrcStorageMode(AL_ESrcMode eSrcMode);

constexpr int AL_ENC_BURST_ALIGNMENT = 32;

// Bytes of one line of `iWidth` samples: one byte a sample at 8 bits, three
// samples a 32-bit word at 10 bits.
int AL_GetRasterLineBytes(int iWidth, uint8_t uBitDepth);
// Smallest luma pitch for a width: the line bytes rounded up to the burst
// alignment.
int AL_GetMinPitch(int iWidth, uint8_t uBitDepth, AL_EFbStorageMode eStorageMode, int iBurstAlignment);
// Pitch of the chroma plane for a luma pitch (the same for the semi-planar
// formats, 0 for 4:0:0).
int AL_GetChromaPitch(TFourCC tFourCC, int iLumaPitch);
// Planes of a chroma mode in buffer order; returns their count (1 or 2).
int AL_GetPixMapPlanes(AL_EChromaMode eChromaMode, AL_EPlaneId pPlanes[AL_PLANE_MAX]);
// Bytes of one plane: luma pitch x height rounded up to 8; chroma half of it
// in 4:2:0, equal in 4:2:2, nothing in 4:0:0.
int AL_GetPlaneSize(AL_EPlaneId ePlane, int iLumaPitch, int iHeight, AL_EChromaMode eChromaMode);
// Total bytes of a picture of that FourCC with a given luma pitch.
int AL_GetPictureSize(TFourCC tFourCC, int iLumaPitch, int iHeight);
// Rows of chroma for a picture height.
int AL_GetChromaRows(AL_EChromaMode eChromaMode, int iHeight);

// 10-bit packing: `iCount` samples (values 0..1023) into / out of words.
// Pack writes ceil(iCount / 3) words; a partial last word gets zero samples.
void AL_Pack10(const uint16_t* pSamples, int iCount, uint32_t* pWords);
void AL_Unpack10(const uint32_t* pWords, int iCount, uint16_t* pSamples);

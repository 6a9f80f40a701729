// Basic types of the VCU control software interface: status codes, picture
// formats and FourCCs, dimensions and plane descriptions.
//
// On the appliance these calls reach the hardware encoder; on a PC they are
// served by the stand-in library in this folder (libx264 / libx265).
#pragma once
#include <cstddef>
#include <cstdint>

// ---- status codes ---------------------------------------------------------
// 0 success, 1..127 warnings (the channel is usable), 128 and above errors.
typedef uint32_t AL_ERR;
enum : AL_ERR {
    AL_SUCCESS = 0,
    AL_WARN_LCU_OVERFLOW = 2,         // some LCU exceed the maximum allowed bits
    AL_WARN_NUM_SLICES_ADJUSTED = 3,  // num slices have been adjusted
    AL_ERROR = 128,
    AL_ERR_NO_MEMORY = 135,
    AL_ERR_STREAM_OVERFLOW = 136,
    AL_ERR_TOO_MANY_SLICES = 137,
    AL_ERR_WATCHDOG_TIMEOUT = 139,
    AL_ERR_CHAN_CREATION_NO_CHANNEL_AVAILABLE = 141,
    AL_ERR_CHAN_CREATION_RESOURCE_UNAVAILABLE = 142,  // processing power insufficient
    AL_ERR_CHAN_CREATION_LOAD_DISTRIBUTION = 143,
    AL_ERR_REQUEST_MALFORMED = 144,
};
inline bool AL_IS_ERROR_CODE(AL_ERR e) { return e >= 128; }
inline bool AL_IS_WARNING_CODE(AL_ERR e) { return e > 0 && e < 128; }

// ---- picture formats --------------------------------------------------------
typedef enum {
    AL_CHROMA_MONO = 0,  // 4:0:0
    AL_CHROMA_4_2_0 = 1,
    AL_CHROMA_4_2_2 = 2,
    AL_CHROMA_4_4_4 = 3,
} AL_EChromaMode;

// How samples are laid out in a frame buffer.
typedef enum {
    AL_FB_RASTER = 0,  // lines of samples; 10-bit samples packed three to a 32-bit word
} AL_EFbStorageMode;

// Source picture mode given to the encoder (only raster frames here).
typedef enum {
    AL_SRC_RASTER = 0,
} AL_ESrcMode;

typedef struct {
    AL_EChromaMode eChromaMode;
    uint8_t uBitDepth;  // 8 or 10
    AL_EFbStorageMode eStorageMode;
    bool bCompressed;  // never set: compressed frame buffers are not supported
} AL_TPicFormat;

// FourCC: the four characters, the first in the lowest byte.
typedef uint32_t TFourCC;
constexpr TFourCC AL_FOURCC(char a, char b, char c, char d) {
    return static_cast<TFourCC>(static_cast<uint8_t>(a)) | (static_cast<TFourCC>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<TFourCC>(static_cast<uint8_t>(c)) << 16) | (static_cast<TFourCC>(static_cast<uint8_t>(d)) << 24);
}
constexpr TFourCC FOURCC_Y800 = AL_FOURCC('Y', '8', '0', '0');  // 8-bit 4:0:0
constexpr TFourCC FOURCC_XV10 = AL_FOURCC('X', 'V', '1', '0');  // 10-bit packed 4:0:0
constexpr TFourCC FOURCC_NV12 = AL_FOURCC('N', 'V', '1', '2');  // 8-bit 4:2:0 semi-planar
constexpr TFourCC FOURCC_XV15 = AL_FOURCC('X', 'V', '1', '5');  // 10-bit packed 4:2:0 semi-planar
constexpr TFourCC FOURCC_NV16 = AL_FOURCC('N', 'V', '1', '6');  // 8-bit 4:2:2 semi-planar
constexpr TFourCC FOURCC_XV20 = AL_FOURCC('X', 'V', '2', '0');  // 10-bit packed 4:2:2 semi-planar

typedef struct {
    int32_t iWidth;
    int32_t iHeight;
} AL_TDimension;

typedef enum {
    AL_PLANE_Y = 0,
    AL_PLANE_UV = 1,  // interleaved chroma of the semi-planar formats
    AL_PLANE_MAX = 2,
} AL_EPlaneId;

// Where one plane lies in a buffer.
typedef struct {
    AL_EPlaneId ePlaneId;
    int iOffset;  // bytes from the start of the chunk
    int iPitch;   // bytes per line
} AL_TPlaneDescription;

typedef enum {
    AL_CODEC_AVC = 0,
    AL_CODEC_HEVC = 1,
    AL_CODEC_JPEG = 2,  // baseline JPEG pictures
    AL_CODEC_INVALID = 0xff,
} AL_ECodec;

// Slice / picture types reported with every encoded picture.
typedef enum {
    AL_SLICE_P = 0,
    AL_SLICE_B = 1,
    AL_SLICE_I = 2,  // intra
} AL_ESliceType;

// Opaque handle of one allocation made by an allocator.
typedef void* AL_HANDLE;
typedef uint8_t* AL_VADDR;
typedef uint64_t AL_PADDR;

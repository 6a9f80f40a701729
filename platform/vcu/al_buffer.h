// Reference-counted buffers of the VCU interface and the metadata attached
// to them: pixel-map layout of picture buffers, stream sections and picture
// type of encoded pictures, rate-control statistics.
#pragma once
#include "platform/vcu/al_allocator.h"
#include "platform/vcu/al_types.h"

struct AL_TBuffer;

// Called when the last reference goes (a pool takes the buffer back).
typedef void (*AL_TBufferCallback)(AL_TBuffer* pBuf);

// A buffer of `zSize` bytes from the allocator, one reference held by the
// caller. With a callback the memory stays allocated after the last
// reference and the callback decides (pools); without one it is freed.
AL_TBuffer* AL_Buffer_Create_And_Allocate(AL_TAllocator* pAllocator, size_t zSize, AL_TBufferCallback pCallback);
void AL_Buffer_Ref(AL_TBuffer* pBuf);
// Drops one reference; the last one calls the buffer's callback or frees it.
void AL_Buffer_Unref(AL_TBuffer* pBuf);
int AL_Buffer_GetRefCount(const AL_TBuffer* pBuf);
// Frees the buffer and its metadata whatever its references (owner only).
void AL_Buffer_Destroy(AL_TBuffer* pBuf);

// Bytes of chunk 0 and their count.
uint8_t* AL_Buffer_GetData(const AL_TBuffer* pBuf);
size_t AL_Buffer_GetSize(const AL_TBuffer* pBuf);
AL_TAllocator* AL_Buffer_GetAllocator(const AL_TBuffer* pBuf);
// Allocation handle of a chunk (only chunk 0 exists).
AL_HANDLE AL_Buffer_GetHandle(const AL_TBuffer* pBuf, int iChunk);
void AL_Buffer_SetUserData(AL_TBuffer* pBuf, void* pUserData);
void* AL_Buffer_GetUserData(const AL_TBuffer* pBuf);

// Descriptor and mapping of a buffer, through its allocator's function table.
inline int AL_Buffer_GetDmaFd(const AL_TBuffer* pBuf) {
    AL_TAllocator* a = AL_Buffer_GetAllocator(pBuf);
    return a ? AL_Allocator_GetDmaFd(a, AL_Buffer_GetHandle(pBuf, 0)) : -1;
}

// ---- pixel maps --------------------------------------------------------------
// Picture layout of a buffer from a PixMapBufPool.
void AL_PixMapBuffer_SetDimension(AL_TBuffer* pBuf, AL_TDimension tDim);
AL_TDimension AL_PixMapBuffer_GetDimension(const AL_TBuffer* pBuf);
void AL_PixMapBuffer_SetFourCC(AL_TBuffer* pBuf, TFourCC tFourCC);
TFourCC AL_PixMapBuffer_GetFourCC(const AL_TBuffer* pBuf);
bool AL_PixMapBuffer_AddPlane(AL_TBuffer* pBuf, AL_TPlaneDescription tPlane);
// Null / 0 when the buffer has no such plane.
uint8_t* AL_PixMapBuffer_GetPlaneAddress(const AL_TBuffer* pBuf, AL_EPlaneId ePlane);
int AL_PixMapBuffer_GetPlanePitch(const AL_TBuffer* pBuf, AL_EPlaneId ePlane);
int AL_PixMapBuffer_GetPlaneOffset(const AL_TBuffer* pBuf, AL_EPlaneId ePlane);

// ---- metadata ------------------------------------------------------------------
typedef enum {
    AL_META_TYPE_STREAM = 0,
    AL_META_TYPE_PICTURE = 1,
    AL_META_TYPE_RATE_CTRL = 2,
} AL_EMetaType;

struct AL_TMetaData;
typedef bool (*AL_FCN_MetaDestroy)(AL_TMetaData* pMeta);
typedef AL_TMetaData* (*AL_FCN_MetaClone)(AL_TMetaData* pMeta);

struct AL_TMetaData {
    AL_EMetaType eType;
    AL_FCN_MetaDestroy MetaDestroy;
    AL_FCN_MetaClone MetaClone;
};

bool AL_MetaData_Destroy(AL_TMetaData* pMeta);
AL_TMetaData* AL_MetaData_Clone(AL_TMetaData* pMeta);

// The buffer owns attached metadata (one of each type) and destroys it with
// itself.
bool AL_Buffer_AddMetaData(AL_TBuffer* pBuf, AL_TMetaData* pMeta);
bool AL_Buffer_RemoveMetaData(AL_TBuffer* pBuf, AL_TMetaData* pMeta);
AL_TMetaData* AL_Buffer_GetMetaData(const AL_TBuffer* pBuf, AL_EMetaType eType);

// Section flags of an encoded stream.
enum : uint32_t {
    AL_SECTION_END_FRAME_FLAG = 0x10,  // last section of the picture
    AL_SECTION_FILLER_FLAG = 0x20,     // filler data: the reader writes the 0xFF payload
    AL_SECTION_CONFIG_FLAG = 0x40,     // parameter sets
    AL_SECTION_SEI_PREFIX_FLAG = 0x80,
};

// One piece of an encoded picture in its stream buffer. The buffer is a ring:
// a section may run past the end and go on at offset 0.
typedef struct {
    uint32_t uOffset;
    uint32_t uLength;
    uint32_t uFlags;
} AL_TStreamSection;

typedef struct {
    AL_TMetaData tMeta;
    AL_TStreamSection* pSections;
    uint16_t uNumSection;
    uint16_t uMaxNumSection;
    uint32_t uTemporalID;
} AL_TStreamMetaData;

AL_TStreamMetaData* AL_StreamMetaData_Create(uint16_t uMaxNumSection);
// Index of the new section, -1 when all are used.
int AL_StreamMetaData_AddSection(AL_TStreamMetaData* pMeta, uint32_t uOffset, uint32_t uLength, uint32_t uFlags);
void AL_StreamMetaData_ClearAllSections(AL_TStreamMetaData* pMeta);

typedef struct {
    AL_TMetaData tMeta;
    AL_ESliceType eType;  // AL_SLICE_I (2) for an intra picture
    bool bSkipped;
} AL_TPictureMetaData;

AL_TPictureMetaData* AL_PictureMetaData_Create();

typedef struct {
    uint32_t uNumBytes;
    uint32_t uNumIntra;  // intra-coded blocks
    uint32_t uNumSkip;   // skipped blocks
    int32_t iMinQP;
    int32_t iMaxQP;
} AL_TRateCtrlStatistics;

typedef struct {
    AL_TMetaData tMeta;
    bool bFilled;
    AL_TRateCtrlStatistics tRateCtrlStats;
} AL_TRateCtrlMetaData;

AL_TRateCtrlMetaData* AL_RateCtrlMetaData_Create();

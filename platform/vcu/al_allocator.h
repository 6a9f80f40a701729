// DMA buffer allocator, hardware driver table and encode scheduler of the VCU
// interface.
//
// The allocator hands out dmabuf-backed memory: every allocation has a real
// descriptor (a memfd in the stand-in) that can be queued to a V4L2 capture
// node as a DMABUF plane, and a mapping in this process.
#pragma once
#include "platform/vcu/al_types.h"

struct AL_TAllocator;

// Function table of an allocator; reach it through the wrappers below.
typedef struct {
    bool (*pfnDestroy)(AL_TAllocator* pAllocator);
    AL_HANDLE (*pfnAlloc)(AL_TAllocator* pAllocator, size_t zSize);
    bool (*pfnFree)(AL_TAllocator* pAllocator, AL_HANDLE hBuf);
    AL_VADDR (*pfnGetVirtualAddr)(AL_TAllocator* pAllocator, AL_HANDLE hBuf);
    AL_PADDR (*pfnGetPhysicalAddr)(AL_TAllocator* pAllocator, AL_HANDLE hBuf);
    int (*pfnGetDmaFd)(AL_TAllocator* pAllocator, AL_HANDLE hBuf);  // -1 when none
    size_t (*pfnGetSize)(AL_TAllocator* pAllocator, AL_HANDLE hBuf);
} AL_TAllocatorVtable;

struct AL_TAllocator {
    const AL_TAllocatorVtable* vtable;
};

// Opens the dmabuf allocator of the encoder device (e.g. "/dev/allegroIP").
// Null on failure.
AL_TAllocator* AL_DmaAlloc_Create(const char* pDeviceFile);

inline bool AL_Allocator_Destroy(AL_TAllocator* a) { return a ? a->vtable->pfnDestroy(a) : false; }
inline AL_HANDLE AL_Allocator_Alloc(AL_TAllocator* a, size_t z) { return a->vtable->pfnAlloc(a, z); }
inline bool AL_Allocator_Free(AL_TAllocator* a, AL_HANDLE h) { return a->vtable->pfnFree(a, h); }
inline AL_VADDR AL_Allocator_GetVirtualAddr(AL_TAllocator* a, AL_HANDLE h) {
    return a->vtable->pfnGetVirtualAddr(a, h);
}
inline AL_PADDR AL_Allocator_GetPhysicalAddr(AL_TAllocator* a, AL_HANDLE h) {
    return a->vtable->pfnGetPhysicalAddr(a, h);
}
inline int AL_Allocator_GetDmaFd(AL_TAllocator* a, AL_HANDLE h) { return a->vtable->pfnGetDmaFd(a, h); }
inline size_t AL_Allocator_GetSize(AL_TAllocator* a, AL_HANDLE h) { return a->vtable->pfnGetSize(a, h); }

// Table of the hardware driver (open/close/ioctl of the encoder device).
struct AL_TDriver;
AL_TDriver* AL_GetHardwareDriver();

// The MCU encode scheduler: admits encoder channels while the sum of their
// pixel rates (coded width x height x frames per second) fits the codec's
// budget. One budget is shared by every scheduler of the process, since all
// of them drive the same codec unit.
struct AL_IEncScheduler;
AL_IEncScheduler* AL_SchedulerMcu_Create(AL_TDriver* pDriver, AL_TAllocator* pAllocator, const char* pDeviceFile);
void AL_IEncScheduler_Destroy(AL_IEncScheduler* pScheduler);

// Pixels per second all channels together may encode: 3840 x 2160 at 60.
constexpr uint64_t AL_DEFAULT_PIXEL_RATE_BUDGET = 3840ull * 2160ull * 60ull;

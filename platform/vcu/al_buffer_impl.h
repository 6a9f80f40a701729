// Layout of AL_TBuffer inside the stand-in library (not part of the interface).
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/vcu/al_buffer.h"

struct AL_TBuffer {
    AL_TAllocator* allocator = nullptr;
    AL_HANDLE handle = nullptr;
    uint8_t* data = nullptr;
    size_t size = 0;
    std::atomic<int> refs{1};
    AL_TBufferCallback callback = nullptr;
    // Set by pools: takes the buffer back at its last reference (before the
    // callback, which then is not called).
    std::function<void(AL_TBuffer*)> release_hook;
    void* user_data = nullptr;
    mutable std::mutex meta_lock;
    std::vector<AL_TMetaData*> metas;
    // Pixel map
    AL_TDimension dim{0, 0};
    TFourCC fourcc = 0;
    std::vector<AL_TPlaneDescription> planes;
};

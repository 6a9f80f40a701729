/*
 * Backs buffer allocations with memfds mapped into this process and reaches them through a
 * function table. AL_DmaAlloc_Create ties the table to a new allocator; the wrappers in the header
 * then call the dma functions, with a dma_block pointer as the opaque handle. Each successful
 * allocation and free is reported to vcu_sim::detail. The driver and scheduler objects further
 * down only hold the values they were created with.
 */
#include "platform/vcu/al_allocator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "platform/vcu/vcu_internal.h"

namespace {

// One allocation: a memfd (the dmabuf stand-in) and its shared mapping.
struct dma_block {
    int fd = -1;
    uint8_t* addr = nullptr;
    size_t size = 0;
};

// base has to stay the first member: dma_destroy casts the AL_TAllocator pointer straight back to
// this struct.
struct dma_allocator {
    AL_TAllocator base;
    std::string device;
};

AL_HANDLE dma_alloc(AL_TAllocator*, size_t size) {
    if (size == 0) return nullptr;
    // Whole pages: a capture node maps the descriptor by itself.
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // With 4096-byte pages a request for 5000 bytes maps 8192.
    size_t mapped = (size + page - 1) / page * page;
    int fd = memfd_create("al-dmabuf", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    if (ftruncate(fd, static_cast<off_t>(mapped)) != 0) {
        close(fd);
        return nullptr;
    }
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    auto* b = new (std::nothrow) dma_block;
    if (!b) {
        munmap(p, mapped);
        close(fd);
        return nullptr;
    }
    b->fd = fd;
    b->addr = static_cast<uint8_t*>(p);
    // Keeps the requested size, which dma_size reports; dma_free repeats the rounding to unmap the
    // full range.
    b->size = size;
    vcu_sim::detail::allocation_added();
    return b;
}

bool dma_free(AL_TAllocator*, AL_HANDLE h) {
    auto* b = static_cast<dma_block*>(h);
    if (!b) return false;
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    munmap(b->addr, (b->size + page - 1) / page * page);
    close(b->fd);
    delete b;
    vcu_sim::detail::allocation_removed();
    return true;
}

AL_VADDR dma_vaddr(AL_TAllocator*, AL_HANDLE h) { return h ? static_cast<dma_block*>(h)->addr : nullptr; }

// The address is the process mapping's, the same number dma_vaddr returns.
AL_PADDR dma_paddr(AL_TAllocator*, AL_HANDLE h) {
    return h ? reinterpret_cast<AL_PADDR>(static_cast<dma_block*>(h)->addr) : 0;
}

int dma_fd(AL_TAllocator*, AL_HANDLE h) { return h ? static_cast<dma_block*>(h)->fd : -1; }

size_t dma_size(AL_TAllocator*, AL_HANDLE h) { return h ? static_cast<dma_block*>(h)->size : 0; }

// Frees only the allocator object; blocks are released one by one through dma_free.
bool dma_destroy(AL_TAllocator* a) {
    delete reinterpret_cast<dma_allocator*>(a);
    return true;
}

const AL_TAllocatorVtable k_dma_vtable = {dma_destroy, dma_alloc, dma_free, dma_vaddr, dma_paddr, dma_fd, dma_size};

}  // namespace

AL_TAllocator* AL_DmaAlloc_Create(const char* pDeviceFile) {
    // The fault hook is asked last, so a missing or empty path returns before reaching it.
    if (!pDeviceFile || !*pDeviceFile || vcu_sim::detail::take_allocator_fault()) return nullptr;
    auto* a = new (std::nothrow) dma_allocator;
    if (!a) return nullptr;
    a->base.vtable = &k_dma_vtable;
    a->device = pDeviceFile;
    return &a->base;
}

struct AL_TDriver {
    const char* name;
};

AL_TDriver* AL_GetHardwareDriver() {
    static AL_TDriver driver{"allegro"};
    return &driver;
}

struct AL_IEncScheduler {
    AL_TDriver* driver;
    AL_TAllocator* allocator;
    std::string device;
};

AL_IEncScheduler* AL_SchedulerMcu_Create(AL_TDriver* pDriver, AL_TAllocator* pAllocator, const char* pDeviceFile) {
    if (!pDriver || !pAllocator || !pDeviceFile || vcu_sim::detail::take_scheduler_fault()) return nullptr;
    return new (std::nothrow) AL_IEncScheduler{pDriver, pAllocator, pDeviceFile};
}

void AL_IEncScheduler_Destroy(AL_IEncScheduler* pScheduler) { delete pScheduler; }

// Buffer pools of the VCU interface: BaseBufPool keeps a fixed set of
// buffers; a buffer comes back to its pool when its last reference goes
// (AL_Buffer_Unref). PixMapBufPool makes picture buffers with a plane layout,
// BufPool plain buffers (encoder stream buffers).
//
// A pool may be destroyed while some of its buffers are still referenced
// elsewhere (an encoder that still holds a picture): those buffers are freed
// when their last reference goes.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/vcu/al_buffer.h"

typedef enum {
    AL_BUF_MODE_BLOCK = 0,     // wait until a buffer is free (or the pool is decommitted)
    AL_BUF_MODE_NONBLOCK = 1,  // null at once when none is free
} AL_EBufMode;

typedef struct {
    uint32_t uNumBuf;
    size_t zBufSize;
    const char* debugName;
    // Cloned into every buffer when set (e.g. stream metadata with room for
    // the sections of one picture); the caller keeps its own copy.
    AL_TMetaData* pMetaData;
} AL_TBufPoolConfig;

class BaseBufPool {
public:
    BaseBufPool();
    virtual ~BaseBufPool();
    BaseBufPool(const BaseBufPool&) = delete;
    BaseBufPool& operator=(const BaseBufPool&) = delete;

    // A free buffer with one reference for the caller; null when none comes
    // (non-blocking mode, or the pool is decommitted or not initialised).
    AL_TBuffer* GetBuffer(AL_EBufMode eMode = AL_BUF_MODE_BLOCK);
    // Clones `pMeta` into every buffer of the pool (the caller keeps pMeta).
    bool AddMetaData(AL_TMetaData* pMeta);
    // Wakes every waiting GetBuffer with null and refuses further ones until
    // Commit.
    void Decommit();
    void Commit();
    int GetNumBuf() const;
    int GetNumFree() const;
    const std::string& GetName() const;
    bool IsInitialized() const;
    // Frees the free buffers and detaches the ones still held elsewhere.
    void Deinit();

protected:
    bool InitBuffers(AL_TAllocator* pAllocator, int iNumBuf, size_t zSize, const char* name);
    // Hook for derived pools to lay out a newly made buffer.
    virtual bool PrepareBuffer(AL_TBuffer* pBuf) { return true; }

private:
    struct state;
    std::shared_ptr<state> state_;
};

// Picture buffers: dimension, FourCC and one chunk with its plane layout,
// then Init.
class PixMapBufPool : public BaseBufPool {
public:
    void SetDimension(AL_TDimension tDim);
    void SetFormat(TFourCC tFourCC);
    void AddChunk(size_t zSize, const std::vector<AL_TPlaneDescription>& vPlaneDesc);
    bool Init(AL_TAllocator* pAllocator, int iNumBuf, const char* name);

protected:
    bool PrepareBuffer(AL_TBuffer* pBuf) override;

private:
    AL_TDimension dim_{0, 0};
    TFourCC fourcc_ = 0;
    size_t chunk_size_ = 0;
    std::vector<AL_TPlaneDescription> planes_;
};

// Plain buffers of one size.
class BufPool : public BaseBufPool {
public:
    bool Init(AL_TAllocator* pAllocator, const AL_TBufPoolConfig& config);
};

/*
 * Keeps a fixed set of buffers circulating between a free list and their users. InitBuffers
 * allocates them and gives each a release hook; GetBuffer takes one from the front of the list
 * with one reference, and the hook puts it back at the end or destroys it when the pool is gone.
 * Lists and flags live in a shared state object guarded by its mutex. The derived pools must be
 * initialised before GetBuffer returns anything.
 */
#include "platform/vcu/buf_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/vcu/al_buffer_impl.h"

struct BaseBufPool::state {
    std::mutex lock;
    std::condition_variable returned;
    std::deque<AL_TBuffer*> free;
    std::vector<AL_TBuffer*> all;
    std::string name;
    bool committed = true;
    bool alive = false;  // false once deinitialised: returning buffers free themselves
};

// The fresh state is not alive, so GetBuffer returns null instead of waiting before
// initialisation.
BaseBufPool::BaseBufPool() : state_(std::make_shared<state>()) {}

BaseBufPool::~BaseBufPool() { Deinit(); }

bool BaseBufPool::InitBuffers(AL_TAllocator* pAllocator, int iNumBuf, size_t zSize, const char* name) {
    // Buffers still out from an earlier initialisation stay tied to the old state, so they can't
    // enter the new free list.
    Deinit();
    if (!pAllocator || iNumBuf <= 0 || zSize == 0) return false;
    auto st = std::make_shared<state>();
    st->name = name ? name : "";
    st->alive = true;
    std::weak_ptr<state> weak = st;
    for (int i = 0; i < iNumBuf; ++i) {
        AL_TBuffer* b = AL_Buffer_Create_And_Allocate(pAllocator, zSize, nullptr);
        // On failure the new state is dropped and the pool stays deinitialised.
        if (!b || !PrepareBuffer(b)) {
            if (b) AL_Buffer_Destroy(b);
            for (AL_TBuffer* x : st->all) AL_Buffer_Destroy(x);
            return false;
        }
        // A buffer holds its pool's state only weakly: the pool owns the buffers.
        b->release_hook = [weak](AL_TBuffer* buf) {
            auto s = weak.lock();
            if (s) {
                std::lock_guard<std::mutex> g(s->lock);
                if (s->alive) {
                    buf->refs.store(0);
                    s->free.push_back(buf);
                    s->returned.notify_one();
                    return;
                }
            }
            AL_Buffer_Destroy(buf);
        };
        b->refs.store(0);
        st->all.push_back(b);
        st->free.push_back(b);
    }
    state_ = st;
    return true;
}

AL_TBuffer* BaseBufPool::GetBuffer(AL_EBufMode eMode) {
    // The local copy keeps the mutex and condition variable alive during the wait, even if state_
    // is replaced.
    auto st = state_;
    std::unique_lock<std::mutex> g(st->lock);
    for (;;) {
        // Tested again after each wake-up, and before the free list, so a decommitted pool gives
        // null even with buffers free.
        if (!st->alive || !st->committed) return nullptr;
        if (!st->free.empty()) {
            AL_TBuffer* b = st->free.front();
            st->free.pop_front();
            b->refs.store(1);
            return b;
        }
        if (eMode == AL_BUF_MODE_NONBLOCK) return nullptr;
        st->returned.wait(g);
    }
}

bool BaseBufPool::AddMetaData(AL_TMetaData* pMeta) {
    auto st = state_;
    if (!pMeta) return false;
    std::lock_guard<std::mutex> g(st->lock);
    if (!st->alive) return false;
    for (AL_TBuffer* b : st->all) {
        AL_TMetaData* c = AL_MetaData_Clone(pMeta);
        if (!c) return false;
        if (!AL_Buffer_AddMetaData(b, c)) {
            // The buffer didn't take the clone, so it is still ours to destroy.
            AL_MetaData_Destroy(c);
            return false;
        }
    }
    return true;
}

void BaseBufPool::Decommit() {
    auto st = state_;
    std::lock_guard<std::mutex> g(st->lock);
    st->committed = false;
    st->returned.notify_all();
}

// Does not revive a deinitialised pool, because GetBuffer also tests alive.
void BaseBufPool::Commit() {
    auto st = state_;
    std::lock_guard<std::mutex> g(st->lock);
    st->committed = true;
}

int BaseBufPool::GetNumBuf() const {
    std::lock_guard<std::mutex> g(state_->lock);
    return static_cast<int>(state_->all.size());
}

int BaseBufPool::GetNumFree() const {
    std::lock_guard<std::mutex> g(state_->lock);
    return static_cast<int>(state_->free.size());
}

// The reference points into the current state, so don't keep it across another initialisation.
const std::string& BaseBufPool::GetName() const { return state_->name; }

bool BaseBufPool::IsInitialized() const {
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->alive;
}

void BaseBufPool::Deinit() {
    auto st = state_;
    std::vector<AL_TBuffer*> to_free;
    {
        std::lock_guard<std::mutex> g(st->lock);
        if (!st->alive) return;
        // Cleared under the lock the hook takes: a returning buffer is either already in the free
        // list and destroyed below, or sees false and destroys itself, never both.
        st->alive = false;
        st->committed = false;
        st->returned.notify_all();
        for (AL_TBuffer* b : st->free) to_free.push_back(b);
        st->free.clear();
        st->all.clear();
    }
    // Buffers still referenced elsewhere free themselves on their last unref.
    for (AL_TBuffer* b : to_free) AL_Buffer_Destroy(b);
}

// ---- PixMapBufPool -----------------------------------------------------------------
void PixMapBufPool::SetDimension(AL_TDimension tDim) { dim_ = tDim; }
void PixMapBufPool::SetFormat(TFourCC tFourCC) { fourcc_ = tFourCC; }

// A second call replaces the earlier layout.
void PixMapBufPool::AddChunk(size_t zSize, const std::vector<AL_TPlaneDescription>& vPlaneDesc) {
    chunk_size_ = zSize;
    planes_ = vPlaneDesc;
}

bool PixMapBufPool::Init(AL_TAllocator* pAllocator, int iNumBuf, const char* name) {
    if (chunk_size_ == 0) return false;
    for (const auto& p : planes_)
        if (p.iOffset < 0 || static_cast<size_t>(p.iOffset) >= chunk_size_) return false;
    return InitBuffers(pAllocator, iNumBuf, chunk_size_, name);
}

bool PixMapBufPool::PrepareBuffer(AL_TBuffer* pBuf) {
    AL_PixMapBuffer_SetDimension(pBuf, dim_);
    AL_PixMapBuffer_SetFourCC(pBuf, fourcc_);
    for (const auto& p : planes_)
        if (!AL_PixMapBuffer_AddPlane(pBuf, p)) return false;
    return true;
}

// ---- BufPool --------------------------------------------------------------------------
bool BufPool::Init(AL_TAllocator* pAllocator, const AL_TBufPoolConfig& config) {
    if (!InitBuffers(pAllocator, static_cast<int>(config.uNumBuf), config.zBufSize, config.debugName)) return false;
    // Metadata comes second because AddMetaData needs a live pool; if it fails, the buffers are
    // released again.
    if (config.pMetaData && !AddMetaData(config.pMetaData)) {
        Deinit();
        return false;
    }
    return true;
}

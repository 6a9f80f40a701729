/*
 * Keeps reference-counted buffers, the picture layout and metadata attached to them, and the three
 * metadata kinds. A buffer starts with one reference; AL_Buffer_Unref hands it to a pool hook, a
 * callback or AL_Buffer_Destroy when the last one goes. Metadata objects begin with an
 * AL_TMetaData header whose function pointers let the buffer destroy or clone them without knowing
 * their kind. The metadata list is guarded by meta_lock and the count is atomic, while layout and
 * user data have no lock, so set them before sharing the buffer between threads.
 */
#include "platform/vcu/al_buffer.h"

#include <algorithm>
#include <new>

#include "platform/vcu/al_buffer_impl.h"

AL_TBuffer* AL_Buffer_Create_And_Allocate(AL_TAllocator* pAllocator, size_t zSize, AL_TBufferCallback pCallback) {
    if (!pAllocator || zSize == 0) return nullptr;
    AL_HANDLE h = AL_Allocator_Alloc(pAllocator, zSize);
    if (!h) return nullptr;
    auto* b = new (std::nothrow) AL_TBuffer;
    if (!b) {
        AL_Allocator_Free(pAllocator, h);
        return nullptr;
    }
    b->allocator = pAllocator;
    b->handle = h;
    b->data = AL_Allocator_GetVirtualAddr(pAllocator, h);
    b->size = zSize;
    b->callback = pCallback;
    return b;
}

// Ignores the reference count, so the caller must know that nobody else still uses the buffer.
// Attached metadata goes first, then the memory, through the allocator that supplied it; that
// allocator must therefore outlive the buffer.
void AL_Buffer_Destroy(AL_TBuffer* b) {
    if (!b) return;
    {
        std::lock_guard<std::mutex> g(b->meta_lock);
        for (AL_TMetaData* m : b->metas) AL_MetaData_Destroy(m);
        b->metas.clear();
    }
    if (b->handle) AL_Allocator_Free(b->allocator, b->handle);
    delete b;
}

void AL_Buffer_Ref(AL_TBuffer* b) {
    if (b) b->refs.fetch_add(1, std::memory_order_relaxed);
}

void AL_Buffer_Unref(AL_TBuffer* b) {
    if (!b) return;
    // fetch_sub returns the count before the subtraction, hence the extra 1: from 2 to 1 leaves
    // the buffer in use, from 1 to 0 releases it. acq_rel lets the releasing thread see what other
    // holders wrote before they let go.
    int left = b->refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left > 0) return;
    if (left < 0) {
        // An unref too many: keep the count sane, the buffer is already back.
        b->refs.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Exactly one route is taken: hook, callback or destruction. On the first two this function
    // leaves the object in existence, with a count of 0.
    if (b->release_hook) {
        b->release_hook(b);
        return;
    }
    if (b->callback) {
        b->callback(b);
        return;
    }
    AL_Buffer_Destroy(b);
}

int AL_Buffer_GetRefCount(const AL_TBuffer* b) { return b ? b->refs.load() : 0; }
uint8_t* AL_Buffer_GetData(const AL_TBuffer* b) { return b ? b->data : nullptr; }
size_t AL_Buffer_GetSize(const AL_TBuffer* b) { return b ? b->size : 0; }
AL_TAllocator* AL_Buffer_GetAllocator(const AL_TBuffer* b) { return b ? b->allocator : nullptr; }
AL_HANDLE AL_Buffer_GetHandle(const AL_TBuffer* b, int iChunk) { return b && iChunk == 0 ? b->handle : nullptr; }
void AL_Buffer_SetUserData(AL_TBuffer* b, void* p) {
    if (b) b->user_data = p;
}
void* AL_Buffer_GetUserData(const AL_TBuffer* b) { return b ? b->user_data : nullptr; }

void AL_PixMapBuffer_SetDimension(AL_TBuffer* b, AL_TDimension d) {
    if (b) b->dim = d;
}
AL_TDimension AL_PixMapBuffer_GetDimension(const AL_TBuffer* b) { return b ? b->dim : AL_TDimension{0, 0}; }
void AL_PixMapBuffer_SetFourCC(AL_TBuffer* b, TFourCC f) {
    if (b) b->fourcc = f;
}
TFourCC AL_PixMapBuffer_GetFourCC(const AL_TBuffer* b) { return b ? b->fourcc : 0; }

// Adds a plane or replaces the one with the same id, so each id appears at most once. Only the
// plane's start is compared with the buffer size; frame_matches in the encoder checks the rows.
bool AL_PixMapBuffer_AddPlane(AL_TBuffer* b, AL_TPlaneDescription p) {
    if (!b || p.iOffset < 0 || p.iPitch < 0 || static_cast<size_t>(p.iOffset) > b->size) return false;
    for (auto& q : b->planes)
        if (q.ePlaneId == p.ePlaneId) {
            q = p;
            return true;
        }
    b->planes.push_back(p);
    return true;
}

static const AL_TPlaneDescription* find_plane(const AL_TBuffer* b, AL_EPlaneId id) {
    if (!b) return nullptr;
    for (const auto& q : b->planes)
        if (q.ePlaneId == id) return &q;
    return nullptr;
}

uint8_t* AL_PixMapBuffer_GetPlaneAddress(const AL_TBuffer* b, AL_EPlaneId id) {
    const AL_TPlaneDescription* p = find_plane(b, id);
    return p ? b->data + p->iOffset : nullptr;
}

int AL_PixMapBuffer_GetPlanePitch(const AL_TBuffer* b, AL_EPlaneId id) {
    const AL_TPlaneDescription* p = find_plane(b, id);
    return p ? p->iPitch : 0;
}

int AL_PixMapBuffer_GetPlaneOffset(const AL_TBuffer* b, AL_EPlaneId id) {
    const AL_TPlaneDescription* p = find_plane(b, id);
    // -1 marks a missing plane, because 0 is a valid offset.
    return p ? p->iOffset : -1;
}

bool AL_MetaData_Destroy(AL_TMetaData* m) { return m ? m->MetaDestroy(m) : false; }
AL_TMetaData* AL_MetaData_Clone(AL_TMetaData* m) { return m ? m->MetaClone(m) : nullptr; }

// On success the buffer takes ownership. On false, for a null argument or a type already present,
// the caller still owns the metadata.
bool AL_Buffer_AddMetaData(AL_TBuffer* b, AL_TMetaData* m) {
    if (!b || !m) return false;
    std::lock_guard<std::mutex> g(b->meta_lock);
    for (AL_TMetaData* x : b->metas)
        if (x->eType == m->eType) return false;
    b->metas.push_back(m);
    return true;
}

// Looks for this very object, not its type, and detaches it without destroying it: ownership
// returns to the caller.
bool AL_Buffer_RemoveMetaData(AL_TBuffer* b, AL_TMetaData* m) {
    if (!b || !m) return false;
    std::lock_guard<std::mutex> g(b->meta_lock);
    auto it = std::find(b->metas.begin(), b->metas.end(), m);
    if (it == b->metas.end()) return false;
    b->metas.erase(it);
    return true;
}

AL_TMetaData* AL_Buffer_GetMetaData(const AL_TBuffer* b, AL_EMetaType t) {
    if (!b) return nullptr;
    std::lock_guard<std::mutex> g(b->meta_lock);
    for (AL_TMetaData* x : b->metas)
        if (x->eType == t) return x;
    return nullptr;
}

// ---- stream metadata --------------------------------------------------------------
static bool stream_meta_destroy(AL_TMetaData* m) {
    // The cast relies on tMeta being the first member, as in the other metadata structs.
    auto* s = reinterpret_cast<AL_TStreamMetaData*>(m);
    delete[] s->pSections;
    delete s;
    return true;
}

static AL_TMetaData* stream_meta_clone(AL_TMetaData* m) {
    auto* s = reinterpret_cast<AL_TStreamMetaData*>(m);
    // The clone gets the same capacity, but only the sections in use are copied; the rest stay
    // zeroed.
    AL_TStreamMetaData* c = AL_StreamMetaData_Create(s->uMaxNumSection);
    if (!c) return nullptr;
    std::copy(s->pSections, s->pSections + s->uNumSection, c->pSections);
    c->uNumSection = s->uNumSection;
    c->uTemporalID = s->uTemporalID;
    return &c->tMeta;
}

AL_TStreamMetaData* AL_StreamMetaData_Create(uint16_t uMaxNumSection) {
    if (uMaxNumSection == 0) return nullptr;
    auto* s = new (std::nothrow) AL_TStreamMetaData;
    if (!s) return nullptr;
    s->pSections = new (std::nothrow) AL_TStreamSection[uMaxNumSection]();
    if (!s->pSections) {
        delete s;
        return nullptr;
    }
    s->tMeta = AL_TMetaData{AL_META_TYPE_STREAM, stream_meta_destroy, stream_meta_clone};
    s->uNumSection = 0;
    s->uMaxNumSection = uMaxNumSection;
    s->uTemporalID = 0;
    return s;
}

int AL_StreamMetaData_AddSection(AL_TStreamMetaData* s, uint32_t uOffset, uint32_t uLength, uint32_t uFlags) {
    if (!s || s->uNumSection >= s->uMaxNumSection) return -1;
    s->pSections[s->uNumSection] = AL_TStreamSection{uOffset, uLength, uFlags};
    // Returns the count before the increment, which is the new section's index: 0 for the first, 2
    // for the third.
    return s->uNumSection++;
}

void AL_StreamMetaData_ClearAllSections(AL_TStreamMetaData* s) {
    // Keeps the array and its capacity; old entries are overwritten by later additions.
    if (s) s->uNumSection = 0;
}

// ---- picture metadata ---------------------------------------------------------------
static bool picture_meta_destroy(AL_TMetaData* m) {
    delete reinterpret_cast<AL_TPictureMetaData*>(m);
    return true;
}

static AL_TMetaData* picture_meta_clone(AL_TMetaData* m) {
    // The copy takes the function pointers in tMeta along, so the clone is destroyed and cloned
    // the same way.
    auto* c = new (std::nothrow) AL_TPictureMetaData(*reinterpret_cast<AL_TPictureMetaData*>(m));
    return c ? &c->tMeta : nullptr;
}

AL_TPictureMetaData* AL_PictureMetaData_Create() {
    auto* p = new (std::nothrow) AL_TPictureMetaData;
    if (!p) return nullptr;
    p->tMeta = AL_TMetaData{AL_META_TYPE_PICTURE, picture_meta_destroy, picture_meta_clone};
    p->eType = AL_SLICE_P;
    p->bSkipped = false;
    return p;
}

// ---- rate-control metadata -------------------------------------------------------------
static bool rc_meta_destroy(AL_TMetaData* m) {
    delete reinterpret_cast<AL_TRateCtrlMetaData*>(m);
    return true;
}

static AL_TMetaData* rc_meta_clone(AL_TMetaData* m) {
    auto* c = new (std::nothrow) AL_TRateCtrlMetaData(*reinterpret_cast<AL_TRateCtrlMetaData*>(m));
    return c ? &c->tMeta : nullptr;
}

AL_TRateCtrlMetaData* AL_RateCtrlMetaData_Create() {
    auto* p = new (std::nothrow) AL_TRateCtrlMetaData;
    if (!p) return nullptr;
    p->tMeta = AL_TMetaData{AL_META_TYPE_RATE_CTRL, rc_meta_destroy, rc_meta_clone};
    p->bFilled = false;
    p->tRateCtrlStats = AL_TRateCtrlStatistics{0, 0, 0, 0, 0};
    return p;
}

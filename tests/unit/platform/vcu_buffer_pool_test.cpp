/*
 * Follows the life of buffers through allocator, reference counts and pools, measuring each step
 * by how many allocations are live compared with the count at the start of the test. A pool
 * allocates its buffers up front and lends them out; the last unreference sends a buffer back to
 * its pool, or frees it if it has no pool or the pool is gone. Metadata travels with the buffers,
 * and a pool gives each one its own clone. The last test injects creation failures and checks that
 * each one is used up by a single call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "platform/vcu/al_buffer.h"
#include "platform/vcu/al_pixmap.h"
#include "platform/vcu/buf_pool.h"
#include "platform/vcu/vcu_sim_control.h"

namespace {

// The baseline is read before the allocator is created, yet the tests expect baseline + n for n
// live buffers, so the allocator itself is not counted.
struct allocator_fixture : ::testing::Test {
    void SetUp() override {
        baseline = vcu_sim::live_allocations();
        alloc = AL_DmaAlloc_Create("/dev/allegroIP");
        ASSERT_NE(alloc, nullptr);
    }
    // Pools declared in a test body are destroyed before this runs, so their buffers are released
    // while the allocator still exists.
    void TearDown() override { AL_Allocator_Destroy(alloc); }
    int baseline = 0;
    AL_TAllocator* alloc = nullptr;
};

using VcuBuffers = allocator_fixture;

TEST_F(VcuBuffers, BufferIsADmabufWithRefCounting) {
    AL_TBuffer* b = AL_Buffer_Create_And_Allocate(alloc, 5000, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(AL_Buffer_GetSize(b), 5000u);
    int fd = AL_Buffer_GetDmaFd(b);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    // At least, not exactly: the memory behind a descriptor may be larger than the size asked for.
    EXPECT_GE(st.st_size, 5000);
    // The mapping is the descriptor's memory, as a capture node would see it.
    AL_Buffer_GetData(b)[4999] = 0x5a;
    EXPECT_EQ(AL_Allocator_GetVirtualAddr(alloc, AL_Buffer_GetHandle(b, 0))[4999], 0x5a);

    AL_TPictureMetaData* pm = AL_PictureMetaData_Create();
    // The buffer takes ownership on success, so the test does not destroy pm itself.
    ASSERT_TRUE(AL_Buffer_AddMetaData(b, &pm->tMeta));
    EXPECT_EQ(AL_Buffer_GetMetaData(b, AL_META_TYPE_PICTURE), &pm->tMeta);
    EXPECT_EQ(AL_Buffer_GetMetaData(b, AL_META_TYPE_STREAM), nullptr);

    // Creation already gave one reference, so this makes two and it takes two unreferences to free
    // the buffer.
    AL_Buffer_Ref(b);
    EXPECT_EQ(AL_Buffer_GetRefCount(b), 2);
    AL_Buffer_Unref(b);
    EXPECT_EQ(vcu_sim::live_allocations(), baseline + 1);
    AL_Buffer_Unref(b);  // last one frees the memory and the metadata
    EXPECT_EQ(vcu_sim::live_allocations(), baseline);
}

TEST_F(VcuBuffers, StreamMetadataHoldsAtMostItsSections) {
    AL_TStreamMetaData* m = AL_StreamMetaData_Create(2);
    ASSERT_NE(m, nullptr);
    // Returns the index of the new section, or -1 when the limit given at creation is reached. A
    // refused section leaves the count at 2.
    EXPECT_EQ(AL_StreamMetaData_AddSection(m, 0, 10, 0), 0);
    EXPECT_EQ(AL_StreamMetaData_AddSection(m, 10, 5, AL_SECTION_FILLER_FLAG), 1);
    EXPECT_EQ(AL_StreamMetaData_AddSection(m, 15, 5, 0), -1);
    // The clone has its own section array, so clearing or destroying one leaves the other usable,
    // and both have to be destroyed.
    auto* c = reinterpret_cast<AL_TStreamMetaData*>(AL_MetaData_Clone(&m->tMeta));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->uNumSection, 2);
    EXPECT_EQ(c->pSections[1].uFlags, AL_SECTION_FILLER_FLAG);
    EXPECT_NE(c->pSections, m->pSections);
    AL_StreamMetaData_ClearAllSections(m);
    EXPECT_EQ(m->uNumSection, 0);
    AL_MetaData_Destroy(&c->tMeta);
    AL_MetaData_Destroy(&m->tMeta);
}

using VcuPools = allocator_fixture;

TEST_F(VcuPools, BuffersComeBackToThePoolAtTheirLastReference) {
    BufPool pool;
    AL_TStreamMetaData* proto = AL_StreamMetaData_Create(404);
    AL_TBufPoolConfig cfg{3, 4096, "stream", &proto->tMeta};
    ASSERT_TRUE(pool.Init(alloc, cfg));
    AL_MetaData_Destroy(&proto->tMeta);  // the pool cloned it
    EXPECT_EQ(pool.GetNumBuf(), 3);
    EXPECT_EQ(vcu_sim::live_allocations(), baseline + 3);

    AL_TBuffer* a = pool.GetBuffer(AL_BUF_MODE_NONBLOCK);
    AL_TBuffer* b = pool.GetBuffer(AL_BUF_MODE_NONBLOCK);
    AL_TBuffer* c = pool.GetBuffer(AL_BUF_MODE_NONBLOCK);
    ASSERT_TRUE(a && b && c);
    // With all three buffers lent out, a non-blocking request returns null instead of waiting.
    EXPECT_EQ(pool.GetBuffer(AL_BUF_MODE_NONBLOCK), nullptr);
    auto* ma = reinterpret_cast<AL_TStreamMetaData*>(AL_Buffer_GetMetaData(a, AL_META_TYPE_STREAM));
    auto* mb = reinterpret_cast<AL_TStreamMetaData*>(AL_Buffer_GetMetaData(b, AL_META_TYPE_STREAM));
    ASSERT_TRUE(ma && mb);
    EXPECT_NE(ma, mb);  // one copy per buffer
    EXPECT_EQ(ma->uMaxNumSection, 404);

    AL_Buffer_Ref(a);
    AL_Buffer_Unref(a);
    EXPECT_EQ(pool.GetNumFree(), 0);  // still referenced once
    AL_Buffer_Unref(a);
    EXPECT_EQ(pool.GetNumFree(), 1);
    // Only one buffer is free, so the pool can hand out nothing but a.
    EXPECT_EQ(pool.GetBuffer(AL_BUF_MODE_NONBLOCK), a);
    EXPECT_EQ(vcu_sim::live_allocations(), baseline + 3);  // nothing freed on the way
    AL_Buffer_Unref(a);
    AL_Buffer_Unref(b);
    AL_Buffer_Unref(c);
    EXPECT_EQ(pool.GetNumFree(), 3);
}

TEST_F(VcuPools, BlockingGetWaitsForAReturnOrTheDecommit) {
    BufPool pool;
    ASSERT_TRUE(pool.Init(alloc, AL_TBufPoolConfig{1, 64, "one", nullptr}));
    AL_TBuffer* held = pool.GetBuffer();
    ASSERT_NE(held, nullptr);
    std::atomic<AL_TBuffer*> got{nullptr};
    // It does not matter whether this thread asks before or after the buffer below is returned:
    // the pool has only one, so it must get that one.
    std::thread waiter([&] { got = pool.GetBuffer(AL_BUF_MODE_BLOCK); });
    AL_Buffer_Unref(held);  // wakes the waiter with this buffer
    waiter.join();
    EXPECT_EQ(got.load(), held);

    std::atomic<bool> returned{false};
    // Starts as a non-null pointer, so the null seen later can only come from GetBuffer.
    std::atomic<AL_TBuffer*> none{held};
    std::thread blocked([&] {
        none = pool.GetBuffer(AL_BUF_MODE_BLOCK);
        returned = true;
    });
    // The only buffer is still held through got, so the blocked thread cannot be served; it comes
    // back with null whether the decommit arrives before or during its wait.
    pool.Decommit();
    blocked.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(none.load(), nullptr);
    EXPECT_EQ(pool.GetBuffer(AL_BUF_MODE_NONBLOCK), nullptr);  // refused until Commit
    // A buffer may be returned while the pool is decommitted; it can be lent again after Commit.
    AL_Buffer_Unref(got.load());
    pool.Commit();
    AL_TBuffer* again = pool.GetBuffer(AL_BUF_MODE_NONBLOCK);
    EXPECT_NE(again, nullptr);
    AL_Buffer_Unref(again);
}

TEST_F(VcuPools, APoolGoneWhileABufferIsHeldLetsTheBufferFreeItself) {
    AL_TBuffer* kept;
    {
        // The inner scope destroys the pool while one of its two buffers is still out.
        BufPool pool;
        ASSERT_TRUE(pool.Init(alloc, AL_TBufPoolConfig{2, 256, "short", nullptr}));
        kept = pool.GetBuffer();
        ASSERT_NE(kept, nullptr);
    }
    EXPECT_EQ(vcu_sim::live_allocations(), baseline + 1);  // the free one went with the pool
    AL_Buffer_GetData(kept)[0] = 1;                         // still valid memory
    AL_Buffer_Unref(kept);
    EXPECT_EQ(vcu_sim::live_allocations(), baseline);
}

TEST_F(VcuPools, PixMapPoolLaysOutPlanes) {
    PixMapBufPool pool;
    // Three 10-bit samples fill 4 bytes, so a row of 1920 takes 640 words or 2560 bytes, the pitch
    // expected below for the chroma plane as well.
    int pitch = AL_GetMinPitch(1920, 10, AL_FB_RASTER, AL_ENC_BURST_ALIGNMENT);
    int luma = AL_GetPlaneSize(AL_PLANE_Y, pitch, 1080, AL_CHROMA_4_2_0);
    int chroma = AL_GetPlaneSize(AL_PLANE_UV, pitch, 1080, AL_CHROMA_4_2_0);
    pool.SetDimension(AL_TDimension{1920, 1080});
    pool.SetFormat(FOURCC_XV15);
    // Both planes share one chunk: chroma starts where luma ends, and the chunk size is the sum of
    // the two.
    pool.AddChunk(static_cast<size_t>(luma + chroma),
                  {AL_TPlaneDescription{AL_PLANE_Y, 0, pitch},
                   AL_TPlaneDescription{AL_PLANE_UV, luma, AL_GetChromaPitch(FOURCC_XV15, pitch)}});
    ASSERT_TRUE(pool.Init(alloc, 2, "/dev/video0"));
    EXPECT_EQ(pool.GetName(), "/dev/video0");
    AL_TBuffer* b = pool.GetBuffer();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(AL_PixMapBuffer_GetFourCC(b), FOURCC_XV15);
    EXPECT_EQ(AL_PixMapBuffer_GetDimension(b).iWidth, 1920);
    EXPECT_EQ(AL_PixMapBuffer_GetPlanePitch(b, AL_PLANE_UV), 2560);
    EXPECT_EQ(AL_PixMapBuffer_GetPlaneAddress(b, AL_PLANE_UV), AL_Buffer_GetData(b) + luma);
    EXPECT_EQ(AL_Buffer_GetSize(b), static_cast<size_t>(luma + chroma));
    AL_Buffer_Unref(b);

    PixMapBufPool bad;  // a plane beyond its chunk
    // Offset 200 lies outside a chunk of 100 bytes, so Init must refuse the layout.
    bad.AddChunk(100, {AL_TPlaneDescription{AL_PLANE_UV, 200, 10}});
    EXPECT_FALSE(bad.Init(alloc, 1, "bad"));
}

TEST(VcuAllocator, FaultsMakeCreationFailOnce) {
    vcu_sim::fail_next_allocator();
    EXPECT_EQ(AL_DmaAlloc_Create("/dev/allegroIP"), nullptr);
    AL_TAllocator* a = AL_DmaAlloc_Create("/dev/allegroIP");
    ASSERT_NE(a, nullptr);
    vcu_sim::fail_next_scheduler();
    EXPECT_EQ(AL_SchedulerMcu_Create(AL_GetHardwareDriver(), a, "/dev/allegroIP"), nullptr);
    AL_IEncScheduler* s = AL_SchedulerMcu_Create(AL_GetHardwareDriver(), a, "/dev/allegroIP");
    EXPECT_NE(s, nullptr);
    // The scheduler was made with this allocator, so it goes first.
    AL_IEncScheduler_Destroy(s);
    AL_Allocator_Destroy(a);
}

}  // namespace

/*
 * Checks the growable byte buffer and the reference-counted record built on it. reserve sets the
 * capacity that assign and append write into, and a refused allocation must leave the old content
 * alone. Copies of a shared_buffer point to one buffer, while each copy carries its own header
 * fields.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "core/buffer.h"

TEST(Buffer, ReserveIsExactAndNeverShrinks) {
    tuft::buffer b;
    b.reserve(0);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.capacity, 0u);
    b.reserve(10);
    EXPECT_EQ(b.capacity, 10u);
    b.reserve(5);
    EXPECT_EQ(b.capacity, 10u);
}

TEST(Buffer, GrowingKeepsStoredBytes) {
    tuft::buffer b;
    ASSERT_TRUE(b.assign("abcdef", 6));
    b.reserve(4096);
    EXPECT_EQ(b.capacity, 4096u);
    EXPECT_EQ(b.length, 6u);
    EXPECT_EQ(0, memcmp(b.data, "abcdef", 6));
    ASSERT_TRUE(b.append("gh", 2));
    EXPECT_EQ(0, memcmp(b.data, "abcdefgh", 8));
}

TEST(Buffer, FailedReserveLeavesBufferAndRefusesTheCopy) {
    tuft::buffer b;
    ASSERT_TRUE(b.assign("xy", 2));
    testing::internal::CaptureStdout();
    // More than any allocator will give.
    EXPECT_FALSE(b.assign("z", ~uint64_t(0) >> 1));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "buffer::reserve malloc return 0\n");
    EXPECT_EQ(b.length, 2u);
    EXPECT_EQ(b.capacity, 2u);
    EXPECT_EQ(0, memcmp(b.data, "xy", 2));
}

TEST(SharedBuffer, CopiesShareOneBlockThatOutlivesEachQueue) {
    std::deque<tuft::shared_buffer> q1, q2;
    // A weak_ptr sees the block without keeping it alive, so it shows when the last queue lets go.
    std::weak_ptr<tuft::buffer> watch;
    {
        tuft::shared_buffer rec;
        ASSERT_TRUE(rec.assign("frame", 5));
        rec.channel = 1;
        rec.key = 2;
        // The numbered words overlay the named fields: word 8 reads back below as reserved[4].
        rec.word(8) = 1;
        rec.pts = -7;
        watch = rec.buf;
        q1.push_back(rec);
        q2.push_back(rec);
    }
    q1.clear();
    ASSERT_FALSE(watch.expired());
    const auto& kept = q2.front();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(kept.data()), kept.size()), "frame");
    EXPECT_EQ(kept.channel, 1);
    EXPECT_EQ(kept.key, 2);
    EXPECT_EQ(kept.reserved[4], 1);
    EXPECT_EQ(kept.pts, -7);
    q2.clear();
    EXPECT_TRUE(watch.expired());
}

TEST(SharedBuffer, NewRecordIsEmptyWithZeroWords) {
    tuft::shared_buffer r;
    ASSERT_NE(r.buf, nullptr);
    EXPECT_EQ(r.size(), 0u);
    for (int i = 1; i <= 11; ++i) EXPECT_EQ(r.word(i), 0) << i;
    EXPECT_EQ(r.pts, 0);
}

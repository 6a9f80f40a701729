/*
 * Checks a byte ring in which write, read, peek and skip either handle the whole count and return
 * 0, or return -1. The amounts are chosen so that data runs past the end of the storage, where
 * copies have to be split. A full ring does not grow by itself; the caller calls double_buffer and
 * writes again.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "core/circular_buffer.h"

namespace {
// Values wrap at 256: 80 bytes from 200 run to 255 and go on from 0 to 23.
std::vector<uint8_t> bytes(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}
}  // namespace

// With one byte left unused, a full ring cannot look like an empty one. 131072 bytes of storage
// therefore hold 131071.
TEST(CircularBuffer, DefaultRingKeepsOneByteFree) {
    circular_buffer r;
    std::vector<uint8_t> big(131072);
    EXPECT_EQ(r.write(big.data(), big.size()), -1);
    EXPECT_EQ(r.write(big.data(), big.size() - 1), 0);
    EXPECT_EQ(r.size(), 131071u);
    EXPECT_EQ(r.write(big.data(), 1), -1);
}

// After 100 bytes in and 60 out, 40 remain. The next 80 start at offset 100, so 28 fit before the
// end and 52 continue at the front.
TEST(CircularBuffer, WrappedRunReadsBackInOrder) {
    circular_buffer r(128);
    auto a = bytes(100, 0);
    ASSERT_EQ(r.write(a.data(), a.size()), 0);
    std::vector<uint8_t> out(60);
    ASSERT_EQ(r.read(out.data(), 60), 0);
    auto b = bytes(80, 200);  // reaches past the end of the storage
    ASSERT_EQ(r.write(b.data(), b.size()), 0);
    std::vector<uint8_t> all(120), peeked(120);
    ASSERT_EQ(r.peek(peeked.data(), 120), 0);
    ASSERT_EQ(r.read(all.data(), 120), 0);
    EXPECT_EQ(peeked, all);
    std::vector<uint8_t> want(a.begin() + 60, a.end());
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(all, want);
    // Asking for nothing succeeds even on the now empty ring.
    EXPECT_EQ(r.read(all.data(), 0), 0);
}

TEST(CircularBuffer, ShortReadsFailAndKeepTheBytes) {
    circular_buffer r(16);
    ASSERT_EQ(r.write("abc", 3), 0);
    char out[4] = {};
    EXPECT_EQ(r.read(out, 4), -1);
    EXPECT_EQ(r.peek(out, 4), -1);
    EXPECT_EQ(r.skip(4), -1);
    EXPECT_EQ(r.skip(1), 0);
    ASSERT_EQ(r.read(out, 2), 0);
    // The failed calls took nothing; only the one skipped byte is gone.
    EXPECT_EQ(std::string(out, 2), "bc");
    ASSERT_EQ(r.write("x", 1), 0);
    r.clear();
    EXPECT_EQ(r.read(out, 1), -1);
}

TEST(CircularBuffer, DoublingAWrappedRingKeepsOrderAndAdmitsTheFailedWrite) {
    circular_buffer r(16);
    auto a = bytes(12, 0);
    ASSERT_EQ(r.write(a.data(), 12), 0);
    uint8_t sink[8];
    ASSERT_EQ(r.read(sink, 8), 0);
    auto b = bytes(10, 50);  // wraps
    ASSERT_EQ(r.write(b.data(), 10), 0);
    auto c = bytes(6, 100);
    // The ring holds 4 + 10 = 14 bytes and has room for one more, so six are refused.
    ASSERT_EQ(r.write(c.data(), 6), -1);
    r.double_buffer();
    EXPECT_EQ(r.capacity(), 32u);
    ASSERT_EQ(r.write(c.data(), 6), 0);
    // 14 old bytes plus the 6 that now fit.
    std::vector<uint8_t> all(20);
    ASSERT_EQ(r.read(all.data(), 20), 0);
    std::vector<uint8_t> want(a.begin() + 8, a.end());
    want.insert(want.end(), b.begin(), b.end());
    want.insert(want.end(), c.begin(), c.end());
    EXPECT_EQ(all, want);
}

// Growing from 8 to 16 megabytes prints the new size, while 4 to 8 stays silent.
TEST(CircularBuffer, DoublingPastTenMegabytesSaysSo) {
    struct {
        uint64_t from;
        std::string printed;
    } cases[] = {{8u << 20, "circular_buffer::double_buffer try malloc 16384 Kbytes\n"}, {4u << 20, ""}};
    for (const auto& c : cases) {
        circular_buffer r(c.from);
        testing::internal::CaptureStdout();
        r.double_buffer();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(r.capacity(), c.from * 2);
    }
}

// No allocator grants this size. The object must stay usable, refusing data but still accepting a
// read of zero bytes.
TEST(CircularBuffer, RingWithoutStorageRefusesEverything) {
    testing::internal::CaptureStdout();
    circular_buffer r(~uint64_t(0) >> 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "circular_buffer::circular_buffer(size_t) malloc return 0\n");
    char c = 0;
    EXPECT_EQ(r.write("a", 1), -1);
    EXPECT_EQ(r.read(&c, 1), -1);
    EXPECT_EQ(r.read(&c, 0), 0);
    r.clear();
    EXPECT_EQ(r.size(), 0u);
}

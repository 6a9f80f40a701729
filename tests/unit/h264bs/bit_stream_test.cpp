/*
 * Exercises the H.264 bit reader and writer where mistakes are likely: at the end of the data,
 * with the longest Exp-Golomb codes, and on values that have no code. Reading and writing share
 * one position, kept as a byte index and the number of bits left in that byte. Two conditions are
 * told apart throughout: a position beyond the data, which yields zeros on reading and stores
 * nothing on writing, and a refused value, which sets the error flag. Expected bit patterns come
 * from a separate test writer, so a fault common to reader and writer still shows.
 */
#include "h264bs/bit_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "unit/h264bs/dump_capture.h"
#include "unit/h264bs/test_bit_writer.h"

namespace {

TEST(BitReaderWriter, EmptyRangeReadsZeroAndMovesByTheBitsRead) {
    bit_stream b(nullptr, 0);
    EXPECT_EQ(b.read_u(8), 0u);
    EXPECT_EQ(b.index, 1u);
    EXPECT_TRUE(b.overrun());
    bit_stream c(nullptr, 0);
    EXPECT_EQ(c.read_ue(), 0u);
    // Bits used so far: whole bytes passed, plus those taken from the current byte, where 8 left
    // means none. One bit leaves the index at 0, equal to the size, so this is the end but not yet
    // an overrun; the eight bits above moved it to 1.
    EXPECT_EQ(c.index * 8 + (8 - c.bits_left), 1u);
    EXPECT_FALSE(c.overrun());
    EXPECT_TRUE(c.at_end());
    bit_stream d(nullptr, 0);
    EXPECT_EQ(d.read_se(), 0);
    EXPECT_EQ(d.read_u1(), 0u);
    EXPECT_FALSE(d.error);
}

struct ue_case {
    const char* name;
    test_bits bits;
    bool pad;  // extra ones after the code word so no read meets the end
    uint32_t value;
    // Position expected after the read, in bits from the start.
    size_t consumed;
};

TEST(BitReaderWriter, ExpGolombReadsTheCodeWordsAndTheThirtyTwoZeroCases) {
    const uint32_t x = 0x12345678;
    // With n leading zeros the value is 2^n - 1 plus the n bits after the marker: 00100 gives 3 +
    // 0. At 32 zeros the marker is passed over whether 0 or 1, and the sum wraps to 0x12345677. In
    // the last row the search ends with the data, and the final bit serves as the marker: 31 zeros
    // count, then 31 bits beyond the end read as zeros, giving 2^31 - 1 after 63 bits.
    std::vector<ue_case> cases = {
        {"1", test_bits().bits("1"), true, 0, 1},
        {"010", test_bits().bits("010"), true, 1, 3},
        {"011", test_bits().bits("011"), true, 2, 3},
        {"00100", test_bits().bits("00100"), true, 3, 5},
        {"33 zeros then x", test_bits().u(32, 0).u(1, 0).u(32, x), true, 0xFFFFFFFFu + x, 65},
        {"32 zeros, 1, x", test_bits().u(32, 0).u(1, 1).u(32, x), true, 0xFFFFFFFFu + x, 65},
        {"four zero bytes ending the data", test_bits().u(32, 0), false, 0x7FFFFFFF, 32 + 31},
    };
    for (auto& c : cases) {
        if (c.pad) c.bits.u(16, 0xFFFF);
        std::vector<uint8_t> bytes = c.bits.bytes();
        bit_stream b(bytes.data(), bytes.size());
        EXPECT_EQ(b.read_ue(), c.value) << c.name;
        EXPECT_EQ(b.index * 8 + (8 - b.bits_left), c.consumed) << c.name;
    }
}

TEST(BitReaderWriter, SignedExpGolombAndTheLargestCodes) {
    // Code number k maps to (k + 1) / 2 when odd and to -(k / 2) when even: 00101 is k = 4, hence
    // -2.
    struct se_case {
        const char* bits;
        int32_t value;
    } cases[] = {{"1", 0}, {"010", 1}, {"011", -1}, {"00100", 2}, {"00101", -2}};
    for (const auto& c : cases) {
        // The ones after the code word keep the read from meeting the end of the data.
        std::vector<uint8_t> bytes = test_bits().bits(c.bits).u(8, 0xFF).bytes();
        bit_stream b(bytes.data(), bytes.size());
        EXPECT_EQ(b.read_se(), c.value) << c.bits;
    }
    // Code numbers from 2^31 on keep their sign and size; 2^32 - 1 (+2^31)
    // has no 32-bit form and is refused.
    struct { uint64_t k; int32_t want; bool error; } big[] = {
        {0x7FFFFFFFull, 1 << 30, false},
        {0x80000000ull, -(1 << 30), false},
        {0xFFFFFFFDull, INT32_MAX, false},
        {0xFFFFFFFEull, -INT32_MAX, false},
        {0xFFFFFFFFull, 0, true},
    };
    // The same mapping at the limits: 0xFFFFFFFD is odd and gives 2^31 - 1, while 0xFFFFFFFE is
    // even and gives -(2^31 - 1).
    for (const auto& c : big) {
        std::vector<uint8_t> bytes = test_bits().ue(c.k).u(8, 0xFF).bytes();
        bit_stream b(bytes.data(), bytes.size());
        EXPECT_EQ(b.read_se(), c.want) << c.k;
        EXPECT_EQ(b.error, c.error) << c.k;
    }
}

TEST(BitReaderWriter, WritersGiveTheCanonicalCodeWords) {
    struct w_case {
        const char* name;
        void (*write)(bit_stream&);
        test_bits want;
    };
    // A ue code is value + 1 in binary behind one zero fewer than it has digits. For 65535 that is
    // 65536, 17 digits after 16 zeros; for the maximum it is 2^32, 33 digits after 32 zeros, 65
    // bits in all. An ff number is a run of 255s closed by a smaller byte: 600 = 255 + 255 + 90
    // (0x5A), and 255 itself needs a closing 0.
    std::vector<w_case> cases = {
        {"ue 0", [](bit_stream& b) { b.write_ue(0); }, test_bits().bits("1")},
        {"ue 3", [](bit_stream& b) { b.write_ue(3); }, test_bits().bits("00100")},
        {"ue 65535", [](bit_stream& b) { b.write_ue(65535); }, test_bits().u(16, 0).u(17, 65536)},
        {"ue max", [](bit_stream& b) { b.write_ue(0xFFFFFFFF); }, test_bits().u(32, 0).u(1, 1).u(32, 0)},
        {"se -1", [](bit_stream& b) { b.write_se(-1); }, test_bits().bits("011")},
        {"se 2", [](bit_stream& b) { b.write_se(2); }, test_bits().bits("00100")},
        {"ff 255", [](bit_stream& b) { write_ff_coded_number(&b, 255); }, test_bits().u(16, 0xFF00)},
        {"ff 254", [](bit_stream& b) { write_ff_coded_number(&b, 254); }, test_bits().u(8, 0xFE)},
        {"ff 600", [](bit_stream& b) { write_ff_coded_number(&b, 600); }, test_bits().u(24, 0xFFFF5A)},
    };
    for (auto& c : cases) {
        std::vector<uint8_t> buf(16, 0);
        bit_stream b(buf.data(), buf.size());
        c.write(b);
        EXPECT_FALSE(b.error) << c.name;
        EXPECT_EQ(b.index * 8 + (8 - b.bits_left), c.want.size()) << c.name;
        std::vector<uint8_t> want = c.want.bytes();
        // Zeros up to the buffer's size, so the comparison also fails if anything is written
        // behind the code word.
        want.resize(16, 0);
        EXPECT_EQ(buf, want) << c.name;
    }
}

TEST(BitReaderWriter, RefusedValuesSetTheErrorFlag) {
    uint8_t buf[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    bit_stream r(buf, sizeof buf);
    // More bits than the 32-bit result can hold.
    EXPECT_EQ(r.read_u(33), 0u);
    EXPECT_TRUE(r.error);
    EXPECT_EQ(r.index, 0u);  // nothing read
    bit_stream w(buf, sizeof buf);
    w.write_se(INT32_MIN);  // code number 2^32
    EXPECT_TRUE(w.error);
    EXPECT_EQ(w.index, 0u);
    bit_stream w2(buf, sizeof buf);
    // The lowest value with a code: k = 2^32 - 2, written as 31 zeros and 32 ones. The buffer
    // starts with 0xFF bytes, so reading it back also proves that the zeros are really stored.
    w2.write_se(INT32_MIN + 1);
    EXPECT_FALSE(w2.error);
    bit_stream back(buf, sizeof buf);
    EXPECT_EQ(back.read_se(), INT32_MIN + 1);
}

TEST(BitReaderWriter, WritesPastTheEndStoreNothingAndKeepOtherBits) {
    // Exactly sized heap buffer, so ASan sees any byte written beyond it.
    std::unique_ptr<uint8_t[]> one(new uint8_t[1]);
    one[0] = 0x5A;
    bit_stream b(one.get(), 1);
    b.write_u(3, 0x7);  // 010 -> 111 in the top three bits
    EXPECT_EQ(one[0], 0xFA);
    // The remaining bits 11010 are cleared: 1111 1010 becomes 1110 0000, and the byte is full.
    b.write_u(5, 0);
    EXPECT_EQ(one[0], 0xE0);
    // From here on nothing may be stored, yet the position still advances, which is how the
    // overrun is noticed.
    b.write_u(32, 0xFFFFFFFF);
    b.write_ue(123456);
    EXPECT_TRUE(b.overrun());
    EXPECT_EQ(one[0], 0xE0);
    // One bit in the middle of a byte keeps the other seven.
    uint8_t x = 0xFF;
    bit_stream c(&x, 1);
    // Moves the shared position to the fourth bit, worth 0x10: 0xFF becomes 0xEF.
    c.read_u(3);
    c.write_u1(0);
    EXPECT_EQ(x, 0xEF);
}

TEST(BitReaderWriter, WriterAndReaderAgreeOnRandomValues) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::pair<int, uint32_t>> us;
        std::vector<uint32_t> ues;
        std::vector<int32_t> ses;
        // Ample room: one step writes at most 32 + 65 + 63 bits, or 20 bytes, so twenty steps need
        // no more than 400.
        std::vector<uint8_t> buf(2000, 0);
        bit_stream w(buf.data(), buf.size());
        for (int i = 0; i < 20; ++i) {
            const int n = 1 + static_cast<int>(rng() % 32);
            // Shifting a 32-bit 1 by 32 is undefined, so the full width skips the mask.
            const uint32_t v = n == 32 ? rng() : rng() & ((1u << n) - 1);
            us.emplace_back(n, v);
            w.write_u(n, v);
            // The random shift spreads the values over short and long codes; the first step of
            // each round takes the longest.
            uint32_t ue = rng() >> (rng() % 32);
            if (i == 0) ue = 0xFFFFFFFF;
            ues.push_back(ue);
            w.write_ue(ue);
            int32_t se = static_cast<int32_t>(rng()) >> (rng() % 32);
            // This value has no code and would set the error flag.
            if (se == INT32_MIN) se = 0;
            ses.push_back(se);
            w.write_se(se);
        }
        ASSERT_FALSE(w.error);
        bit_stream r(buf.data(), buf.size());
        // Codes have no separators, so reads must follow the order of the writes; one wrong length
        // would upset the values after it.
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(r.read_u(us[i].first), us[i].second);
            ASSERT_EQ(r.read_ue(), ues[i]);
            ASSERT_EQ(r.read_se(), ses[i]);
        }
    }
}

// The last 1 in the data is the stop bit. The answer is 1 while anything lies before it: either
// the next bit is 0, or it is a 1 with another 1 later.
TEST(BitReaderWriter, MoreRbspData) {
    struct m_case {
        std::vector<uint8_t> bytes;
        int skip_bits;
        int want;
    } cases[] = {
        {{0x80}, 0, 0},        // 1000 0000: only the stop bit
        {{0x81}, 0, 1},        // 1000 0001
        {{0x40}, 0, 1},        // next bit 0
        {{0x80, 0x00}, 0, 0},  // zeros after the stop bit
        {{0x80, 0x01}, 0, 1},
        {{0x21}, 2, 1},  // 0010 0001 after two bits: stop bit then a later 1
        {{0x20}, 2, 0},
        {{0x01}, 7, 0},  // stop bit in the last bit of the data
    };
    for (auto& c : cases) {
        bit_stream b(c.bytes.data(), c.bytes.size());
        b.read_u(c.skip_bits);
        // The query only looks ahead; a caller goes on parsing from the same place.
        const size_t at = b.index;
        EXPECT_EQ(more_rbsp_data(&b), c.want);
        EXPECT_EQ(b.index, at);
    }
    uint8_t x = 0x80;
    bit_stream end(&x, 1);
    end.read_u(8);
    EXPECT_EQ(more_rbsp_data(&end), 0);
    EXPECT_EQ(more_rbsp_trailing_data(nullptr, &end), 0);
}

TEST(BitReaderWriter, SmallNumericFunctions) {
    // Base-2 logarithm rounded up, with 0 for inputs up to 1: 5 lies between 4 and 8 and gives 3.
    struct { int32_t x; int want; } logs[] = {{-5, 0}, {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3},
                                              {1024, 10}, {1025, 11}, {INT32_MAX, 31}};
    for (const auto& c : logs) EXPECT_EQ(intlog2(c.x), c.want) << c.x;
    // Slice types compare modulo 5, so 7 matches 2 and 5 matches itself as 0.
    EXPECT_EQ(is_slice_type(7, 2), 1);
    EXPECT_EQ(is_slice_type(5, 5), 1);
    EXPECT_EQ(is_slice_type(0, 1), 0);
    EXPECT_EQ(is_slice_type(9, 4), 1);
    uint8_t ff[] = {0xFF, 0xFF, 0x05};
    bit_stream b(ff, sizeof ff);
    // 255 + 255 + 5, ended by the first byte that is not 0xFF.
    EXPECT_EQ(read_ff_coded_number(&b), 515);
    // Zero counts as one bit long.
    EXPECT_EQ(h264_bit_length[0], 1);
    EXPECT_EQ(h264_bit_length[1], 1);
    EXPECT_EQ(h264_bit_length[3], 2);
    EXPECT_EQ(h264_bit_length[128], 8);
    EXPECT_EQ(h264_bit_length[255], 8);
}

TEST(BitReaderWriter, DumpBytesAndTheDumpLineFormat) {
    {
        dump_capture cap;
        dump_bytes(nullptr, 0);
        EXPECT_EQ(cap.text(), "\n");
    }
    {
        dump_capture cap;
        uint8_t bytes[16];
        // 17 is 0x11, so the bytes run 00, 11, 22 up to FF.
        for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i * 17);
        dump_bytes(bytes, 16);
        // One line end follows the sixteenth byte and another closes the dump; the empty dump
        // above has only the latter.
        EXPECT_EQ(cap.text(), "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF \n\n");
    }
    {
        dump_capture cap;
        uint8_t bytes[] = {0x80, 0, 0, 0, 0};
        bit_stream b(bytes, sizeof bytes);
        b.read_u(3);
        dump_prefix(&b);
        dump_label("sps->vui.num_units_in_tick: %d \n", static_cast<int32_t>(0x80000000u));
        // The prefix shows the byte index and the bits left in that byte: 0.5 after three bits.
        EXPECT_EQ(cap.text(), "0.5: sps->vui.num_units_in_tick: -2147483648 \n");
    }
}

}  // namespace

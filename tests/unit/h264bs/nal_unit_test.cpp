/*
 * Tests the byte-level work on NAL units: finding them in a stream, removing and adding the 0x03
 * escape bytes, checking the header byte, and parsing or emitting very small units. Most tests run
 * a table of literal bytes with the expected result and sizes. The size pointers of the escape
 * functions carry the room or input length in and the count used out, so both directions are
 * checked. A seeded random test then ties escaping and unescaping together.
 */
#include "h264bs/nal_unit.h"

#include <gtest/gtest.h>

#include <random>

#include "unit/h264bs/h264_test_util.h"

namespace {

// The result is 2 when another start code with a byte after it follows, -1 when the unit runs to
// the end of the data, and 0 without a start code. In the last case the unit ends at 5, the first
// of three zeros, so the zero ahead of the next code is not part of it.
TEST(H264Nal, FindStartCode) {
    struct fs_case {
        const char* name;
        std::vector<uint8_t> bytes;
        int result, start, end;
    } cases[] = {
        {"4-byte code, next unit", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 9}, 2, 4, 6},
        {"next code with no byte after it", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1}, -1, 4, 9},
        {"unit to the end", {0, 0, 1, 9, 0x10}, -1, 3, 5},
        {"no start code", {1, 2, 3, 4, 5, 6, 7}, 0, 0, 0},
        {"shorter than a start code", {0, 0}, 0, 0, 0},
        {"empty", {}, 0, 0, 0},
        {"ends at 00 00 00", {0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x09}, 2, 3, 5},
    };
    for (const auto& c : cases) {
        // -7 is no possible answer, so the test also shows that both outputs are set to 0 when
        // nothing is found.
        int s = -7, e = -7;
        EXPECT_EQ(find_start_code(c.bytes.data(), static_cast<int>(c.bytes.size()), &s, &e), c.result) << c.name;
        EXPECT_EQ(s, c.start) << c.name;
        EXPECT_EQ(e, c.end) << c.name;
    }
}

// A 3 after two zeros is dropped, and only a byte of at most 3 may follow it: {0, 0, 3, 1} gives 0
// 0 1, while {0, 0, 3, 5} fails. A 3 at the very end is not counted as consumed, so {0x25, 0, 0,
// 3} uses 3 of its 4 bytes.
TEST(H264Nal, UnescapeRbsp) {
    struct un_case {
        std::vector<uint8_t> nal;
        int result;
        std::vector<uint8_t> rbsp;
        int consumed;
    } cases[] = {
        {{0, 0, 3, 1}, 3, {0, 0, 1}, 4},
        {{0, 0, 1}, -1, {}, 0},
        {{0, 0, 2}, -1, {}, 0},
        {{0, 0, 0}, -1, {}, 0},
        {{0, 0, 3, 5}, -1, {}, 0},
        {{0x25, 0, 0, 3}, 3, {0x25, 0, 0}, 3},
        {{}, 0, {}, 0},
        {{0, 0, 3, 0, 0, 3, 3}, 5, {0, 0, 0, 0, 3}, 7},
    };
    for (const auto& c : cases) {
        int nal_size = static_cast<int>(c.nal.size());
        uint8_t out[16] = {};
        int rbsp_size = sizeof out;
        EXPECT_EQ(unescape_rbsp(c.nal.data(), &nal_size, out, &rbsp_size), c.result);
        if (c.result < 0) {
            EXPECT_EQ(nal_size, static_cast<int>(c.nal.size()));  // left as they were
            EXPECT_EQ(rbsp_size, 16);
            continue;
        }
        EXPECT_EQ(nal_size, c.consumed);
        EXPECT_EQ(std::vector<uint8_t>(out, out + rbsp_size), c.rbsp);
    }
    // A full RBSP buffer with a byte left to copy.
    uint8_t nal[] = {1, 2, 3};
    uint8_t out[2];
    int n = 3, r = 2;
    EXPECT_EQ(unescape_rbsp(nal, &n, out, &r), -1);
}

// The output begins with an extra 0 that does not count toward a run of zeros: 0 0 1 becomes 0,
// then 0 0 3 1. A 4 after two zeros needs no escape.
TEST(H264Nal, EscapeRbsp) {
    struct es_case {
        std::vector<uint8_t> rbsp;
        std::vector<uint8_t> nal;
    } cases[] = {
        {{0, 0, 1}, {0, 0, 0, 3, 1}},
        {{0, 0, 4}, {0, 0, 0, 4}},
        {{}, {0}},
        {{0, 0, 0, 0}, {0, 0, 0, 3, 0, 0}},
    };
    for (const auto& c : cases) {
        uint8_t out[16];
        int n = sizeof out;
        EXPECT_EQ(escape_rbsp(c.rbsp.data(), static_cast<int>(c.rbsp.size()), out, &n),
                  static_cast<int>(c.nal.size()));
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.nal);
    }
    uint8_t rbsp[] = {0, 0, 1};
    uint8_t out[4];
    int n = 4;  // needs 5
    EXPECT_EQ(escape_rbsp(rbsp, 3, out, &n), -1);
}

TEST(H264Nal, EscapeThenUnescapeGivesTheRbspBack) {
    // The fixed seed gives the same 2000 inputs on each run, so a reported round can be repeated.
    std::mt19937 rng(99);
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> r(rng() % 64);
        // Mostly zeros and small bytes, where the escaping happens.
        for (auto& b : r) b = static_cast<uint8_t>(rng() % 3 ? rng() % 4 : rng());
        // At most one escape byte is added per two input bytes, plus the leading 0, so twice the
        // size and 2 is enough, also for an empty input.
        std::vector<uint8_t> nal(r.size() * 2 + 2);
        int n = static_cast<int>(nal.size());
        ASSERT_GT(escape_rbsp(r.data(), static_cast<int>(r.size()), nal.data(), &n), 0);
        // Starts at 1 to leave out the leading 0, which would otherwise look like part of a zero
        // run.
        for (int i = 1; i + 2 < n; ++i) {
            const bool two_zeros = nal[i] == 0 && nal[i + 1] == 0;
            ASSERT_FALSE(two_zeros && nal[i + 2] <= 2) << round;
            // An escape byte must be followed by 0 to 3, unless it is the last byte.
            if (two_zeros && nal[i + 2] == 3 && i + 3 < n) {
                ASSERT_LE(nal[i + 3], 3) << round;
            }
        }
        std::vector<uint8_t> back(r.size() + 1);
        // The leading 0 is not part of the unit and is left out of the input.
        int in = n - 1, out = static_cast<int>(back.size());
        ASSERT_EQ(unescape_rbsp(nal.data() + 1, &in, back.data(), &out), static_cast<int>(r.size()));
        back.resize(out);
        ASSERT_EQ(back, r);
    }
}

// The type comes back only when the forbidden bit is 0 and nal_ref_idc suits the type: 0x25 is
// type 5 with nal_ref_idc 1 and passes, 0x05 has 0 there and gives -1. For types 6 and 9 it is the
// reverse, as 0x66 and 0x29 show.
TEST(H264Nal, PeekNalUnitType) {
    struct { uint8_t byte; int want; } cases[] = {
        {0x05, -1}, {0x66, -1}, {0x80 | 0x67, -1}, {0x70, -1}, {0x00, -1}, {0x67, 7}, {0x01, 1},
        {0x25, 5},  {0x06, 6},  {0x09, 9},         {0x29, -1}, {0x6F, 15}, {0x0F, -1}, {0x0C, 12},
        {0x37, -1}, {0x74, 20}, {0x0E, 14},
    };
    h264_ctx h;
    for (const auto& c : cases) EXPECT_EQ(peek_nal_unit_type(h, &c.byte, 1), c.want) << int(c.byte);
    EXPECT_EQ(peek_nal_unit_type(h, nullptr, 0), -1);
}

TEST(H264Nal, SmallUnitsAndUnhandledTypes) {
    h264_ctx h;
    h->nal.nal_ref_idc = 0;
    h->nal.nal_unit_type = 9;
    // Type 2 in three bits is 010; the stop bit and zeros fill the byte to 0101 0000, the 0x50
    // expected below.
    h->aud.primary_pic_type = 2;
    uint8_t out[16];
    ASSERT_EQ(emit_nal_unit(h, out, sizeof out), 3);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{0x00, 0x09, 0x50}));
    EXPECT_EQ(parse_unit(h, {0x0B, 0x80}), 2);
    EXPECT_EQ(parse_unit(h, {0x0A, 0x80}), 2);
    EXPECT_EQ(parse_unit(h, {0x06, 0x05, 0x01, 0xAA, 0x80}), -1);  // SEI: not a NAL unit operation
    EXPECT_EQ(parse_unit(h, {0x0C, 0xFF, 0xFF, 0x80}), -1);       // filler data
    EXPECT_EQ(parse_unit(h, {0x15, 0x80, 0x80}), -1);             // type 21
    EXPECT_EQ(parse_unit(h, {0x09, 0x00, 0x00, 0x01}), -1);       // forbidden sequence
    EXPECT_EQ(parse_unit(h, {0x09}), -1);                         // cut: the payload runs past the end
    EXPECT_EQ(emit_nal_unit(h, out, 0), -1);
    // Filler data is refused on emit just as it is on parse, even with enough room.
    h->nal.nal_unit_type = 12;
    EXPECT_EQ(emit_nal_unit(h, out, sizeof out), -1);
    // A trailing 0x03 is not consumed.
    EXPECT_EQ(parse_unit(h, {0x09, 0x50, 0x00, 0x00, 0x03}), 4);
}

}  // namespace

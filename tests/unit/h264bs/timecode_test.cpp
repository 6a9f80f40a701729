/*
 * Checks how a time-code SEI unit is inserted into encoded H.264 and H.265 pictures, and tests the
 * helpers that find a unit by type and set the pic_struct flag in an SPS. The fixture pins clock
 * and time zone, so expected bytes can be written out by hand. Pictures are joined from small
 * constant units, go through stamp into the shared buffer out_, and are compared byte by byte.
 * Templates and picture counters are kept per channel between calls, so the order of calls within
 * a test matters. One test runs the ffmpeg program to get reference SPS units.
 */
#include "h264bs/timecode_sei.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>

#include "unit/h264bs/h264_streams.h"
#include "unit/h264bs/h264_test_util.h"
#include "unit/h264bs/h264_vectors.h"
#include "unit/test_tools.h"

namespace {

// 13:05:42 UTC on 2026-12-18; the tests run with TZ=UTC.
time_t test_clock() { return 1797599142; }

// Clock and TZ are process-wide, so they are set before each test and put back after it. out_
// keeps its content between calls, which lets a test show that a refused picture leaves it alone.
class H264Timecode : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        // Copied into a string because the pointer from getenv may no longer be valid once setenv
        // replaces the variable.
        saved_tz_ = tz ? tz : "";
        // Tells an unset TZ from an empty one, which saved_tz_ alone cannot do; TearDown picks
        // setenv or unsetenv by it.
        had_tz_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
        set_timecode_clock(test_clock);
        // Each test starts from freshly built templates.
        uint8_t dummy[8] = {0, 0, 0, 1, 0x09, 0xF0, 0, 0};
        // Codec 1 is neither 96 nor 265, the codecs the tests use, so the first real call on
        // either channel is a change of codec. Both channels are covered because their state
        // outlives the fixture. The result is deliberately not checked here.
        for (int ch = 0; ch < 2; ++ch) insert_timecode_sei(ch, 1, 0, dummy, sizeof dummy, &out_);
    }
    void TearDown() override {
        set_timecode_clock(nullptr);
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library keeps the zone it last loaded, so it has to be told again after TZ is
        // restored.
        tzset();
    }
    std::vector<uint8_t> output() const { return std::vector<uint8_t>(out_.data, out_.data + out_.length); }
    tuft::buffer out_;
    std::string saved_tz_;
    bool had_tz_ = false;
};

// Uses the 4-byte start code because the functions under test do not match the 3-byte form.
std::vector<uint8_t> with_start(const std::vector<uint8_t>& nal) {
    std::vector<uint8_t> out = {0, 0, 0, 1};
    out.insert(out.end(), nal.begin(), nal.end());
    return out;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An SPS whose VUI ends with pic_struct_present_flag 0 and no bitstream
// restriction, so the flag lies in the last two bytes.
std::vector<uint8_t> vui_sps(bool pic_struct) {
    // Gives the header byte 0x67: nal_ref_idc 3 and type 7.
    test_bits b = nal_header(3, 7);
    test_bits data;
    write_sps_data(data, sps_fields());
    const auto bytes = data.bytes();
    // Copies every bit except the last, which is the flag saying that no VUI follows; the next
    // line writes a 1 in its place. Bits are read from the top of each byte: bit 10 is in byte 1,
    // shifted by 7 - 2 = 5.
    for (size_t i = 0; i + 1 < data.size(); ++i) b.u(1, (bytes[i / 8] >> (7 - i % 8)) & 1);
    // In order: VUI present, no aspect ratio, overscan, video signal or chroma location, then
    // timing info with 1 tick unit and time scale 50 (25 frames a second), fixed frame rate, and
    // no NAL or VCL HRD. Without an HRD no low-delay flag is written, so pic_struct comes next.
    b.u(1, 1).u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 1).u(32, 1).u(32, 50).u(1, 1).u(1, 0).u(1, 0);
    b.u(1, pic_struct).u(1, 0);
    return with_start(b.trailing().nal());
}

const std::vector<uint8_t> pps = {0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
const std::vector<uint8_t> idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xA0};
// Its first_mb_in_slice is not 0, so it continues the picture that idr begins: 0x01 0x22 starts
// with seven zeros, a 1 and the bits 0010001 (17), which reads as 127 + 17 = 144.
const std::vector<uint8_t> idr2 = {0, 0, 0, 1, 0x65, 0x01, 0x22, 0x33, 0x80};
const std::vector<uint8_t> own_sei = {0, 0, 0, 1, 0x06, 0x05, 0x02, 0xAB, 0xCD, 0x80};
const std::vector<uint8_t> p_slice = {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x04, 0x80};

std::vector<uint8_t> h264_template(uint8_t counter, bool at_test_time) {
    std::vector<uint8_t> t = {0x00, 0x00, 0x00, 0x01, 0x06, 0x00, 0x01, 0xC0, 0x01,
                              0x07, 0x0C, 0x04, counter, 0x51, 0x44, 0x08, 0x00, 0x80};
    // 13:05:42 packed as 6 bits of seconds, 6 of minutes and 5 of hours: 101010 000101 01101. That
    // fills 0xA8, 0x56 and the top bit of 0x88; the low seven bits of byte 15 stay as they were.
    if (at_test_time) {
        t[13] = 0xA8;
        t[14] = 0x56;
        t[15] = 0x88;
    }
    return t;
}

// The picture is taken by value, so whatever the call writes into it cannot reach the shared
// constants or the case tables.
int stamp(int ch, int codec, int key, std::vector<uint8_t> pic, tuft::buffer* out) {
    return insert_timecode_sei(ch, codec, key, pic.data(), static_cast<int32_t>(pic.size()), out);
}

TEST_F(H264Timecode, KeyPictureLayoutsAndTheCounter) {
    const auto sps = vui_sps(false);
    // The expected SPS is built bit by bit rather than with rewrite_sps, so the comparison does
    // not depend on the code under test.
    const auto sps_rewritten = vui_sps(true);
    struct layout {
        const char* name;
        std::vector<uint8_t> in, want;
    } cases[] = {
        {"SPS PPS IDR", cat({sps, pps, idr}), cat({sps_rewritten, pps, h264_template(0, true), idr})},
        {"SPS PPS SEI IDR", cat({sps, pps, own_sei, idr}), cat({sps_rewritten, pps, h264_template(0, true), idr})},
        {"two IDR slices", cat({sps, pps, idr, idr2}), cat({sps_rewritten, pps, h264_template(0, true), idr, idr2})},
        {"SEI after the IDR", cat({sps, pps, idr, own_sei}),
         cat({sps_rewritten, pps, h264_template(0, true), idr, own_sei})},
    };
    // Each case is a key picture and expects counter 0, although the cases before it ran on the
    // same channel. The picture's own SEI is replaced when it stands before the IDR and kept when
    // it follows it.
    for (const auto& c : cases) {
        ASSERT_EQ(stamp(0, 96, 1, c.in, &out_), 0) << c.name;
        EXPECT_EQ(output(), c.want) << c.name;
    }
    // Pictures after the key picture count 1, 2 with the key picture's time.
    ASSERT_EQ(stamp(0, 96, 0, p_slice, &out_), 0);
    EXPECT_EQ(output(), cat({h264_template(1, true), p_slice}));
    ASSERT_EQ(stamp(0, 96, 0, p_slice, &out_), 0);
    EXPECT_EQ(output(), cat({h264_template(2, true), p_slice}));
    // Refused at once: the counter does not move.
    std::vector<uint8_t> pic = p_slice;
    // Each of these six calls has one bad argument: the key value, a channel above or below the
    // range, the length, the input pointer, the output pointer.
    EXPECT_EQ(insert_timecode_sei(0, 96, 2, pic.data(), static_cast<int32_t>(pic.size()), &out_), -1);
    EXPECT_EQ(insert_timecode_sei(2, 96, 0, pic.data(), static_cast<int32_t>(pic.size()), &out_), -1);
    EXPECT_EQ(insert_timecode_sei(-1, 96, 0, pic.data(), static_cast<int32_t>(pic.size()), &out_), -1);
    EXPECT_EQ(insert_timecode_sei(0, 96, 0, pic.data(), -5, &out_), -1);
    EXPECT_EQ(insert_timecode_sei(0, 96, 0, nullptr, 9, &out_), -1);
    EXPECT_EQ(insert_timecode_sei(0, 96, 0, pic.data(), 9, nullptr), -1);
    ASSERT_EQ(stamp(0, 96, 0, p_slice, &out_), 0);
    // Byte 12 of the template is the counter. The last accepted picture had 2, so 3 proves that
    // the six refused calls did not count.
    EXPECT_EQ(output()[12], 3);
    // Key 3 (neither a key picture nor another one) moves the counter as
    // a picture does, and then is refused.
    EXPECT_EQ(stamp(0, 96, 3, p_slice, &out_), -1);
    ASSERT_EQ(stamp(0, 96, 0, p_slice, &out_), 0);
    // The refused key 3 used up 4.
    EXPECT_EQ(output()[12], 5);
}

TEST_F(H264Timecode, MissingUnitsAreReportedAndNothingIsWritten) {
    // A known content that has to survive all the failing calls below.
    out_.assign("old", 3);
    std::string text;
    {
        stdout_capture cap;
        EXPECT_EQ(stamp(0, 96, 1, cat({pps, idr}), &out_), -1);                // no SPS
        EXPECT_EQ(stamp(0, 96, 1, cat({vui_sps(false), pps}), &out_), -1);    // no IDR
        // 3-byte start codes are never matched.
        EXPECT_EQ(stamp(0, 96, 1, {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65, 0x88, 0x80}, &out_), -1);
        // H.265: only IDR type 19 counts; type 20 (IDR_N_LP) is not found.
        const std::vector<uint8_t> idr_n_lp = {0, 0, 0, 1, 0x28, 0x01, 0xAF, 0x11, 0x80};
        // The H.265 type is the six bits above the lowest bit of the first header byte: 0x28 >> 1
        // = 20.
        EXPECT_EQ(stamp(1, 265, 1, idr_n_lp, &out_), -1);
        text = cap.text();
    }
    // One line for each failing call, in call order. The third picture has neither unit in a form
    // that is matched, yet reports just the SPS: the search stops at the first missing unit.
    EXPECT_EQ(text, "not find sps\nnot find idr\nnot find sps\nnot find idr\n");
    EXPECT_EQ(output(), (std::vector<uint8_t>{'o', 'l', 'd'}));
}

TEST_F(H264Timecode, H265TemplateTimeAndCounter) {
    // Channel 1 from H.264 to H.265: the 15-byte template replaces the 18-byte one.
    ASSERT_EQ(stamp(1, 96, 0, p_slice, &out_), 0);
    EXPECT_EQ(out_.length, 18 + p_slice.size());
    const std::vector<uint8_t> vps = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x80};
    const std::vector<uint8_t> idr_w_radl = {0, 0, 0, 1, 0x26, 0x01, 0xAF, 0x22, 0x80};
    const std::vector<uint8_t> trail = {0, 0, 0, 1, 0x02, 0x01, 0xD0, 0x80};
    ASSERT_EQ(stamp(1, 265, 0, trail, &out_), 0);
    EXPECT_EQ(out_.length, 15 + trail.size());
    ASSERT_EQ(stamp(1, 265, 1, cat({vps, idr_w_radl}), &out_), 0);
    const std::vector<uint8_t> key = output();
    ASSERT_EQ(key.size(), vps.size() + 15 + idr_w_radl.size());
    // The template goes between the VPS and the IDR, so its bytes are counted from the end of the
    // VPS.
    const uint8_t* t = key.data() + vps.size();
    EXPECT_EQ(t[9], 0x40);            // n_frames 0
    EXPECT_EQ(t[10] & 0x07, 0x05);    // the seconds' high bits 101
    EXPECT_EQ(t[10] & 0xF8, 0x00);    // under n_frames' five low bits 0
    // The time runs across byte borders. Seconds 42 are 101 in byte 10 and 010 at the top of byte
    // 11; minutes 5 are 00010 in byte 11 and the top bit of byte 12; hours 13 are the next five
    // bits, 01101.
    EXPECT_EQ(t[11], 0x42);
    EXPECT_EQ(t[12], 0xB4);
    // 511 pictures count up; the 512th wraps to 0 inside the 9 bits.
    for (int i = 1; i <= 512; ++i) {
        ASSERT_EQ(stamp(1, 265, 0, trail, &out_), 0);
        // Joins the 9-bit counter from the low four bits of byte 9 and the high five of byte 10.
        // Picture 37 gives 0x41 and 0x2D: (1 << 5) | 5 = 37.
        const unsigned n = ((out_.data[9] & 0x0Fu) << 5) | (out_.data[10] >> 3);
        ASSERT_EQ(n, static_cast<unsigned>(i % 512)) << i;
        // The bits around the counter must not change, above all when it wraps from 511 to 0.
        ASSERT_EQ(out_.data[9] & 0xF0, 0x40) << i;
        ASSERT_EQ(out_.data[10] & 0x07, 0x05) << i;
    }
}

TEST_F(H264Timecode, FindNalOfType) {
    const std::vector<uint8_t> b = cat({vui_sps(false), pps, idr});
    const int32_t n = static_cast<int32_t>(b.size());
    const int32_t pps_at = static_cast<int32_t>(vui_sps(false).size());
    // pos goes in as the offset to search from and comes out as the offset of the unit's start
    // code; len includes that start code. On failure the result is -1 and pos keeps its value.
    // Starting at 1 misses the SPS because its 4-byte start code is already cut.
    struct fc {
        const char* name;
        int codec, type;
        int32_t from, length;
        int result;
        int32_t pos, len;
    } cases[] = {
        {"SPS from 0", 96, 7, 0, n, 7, 0, pps_at},
        {"PPS", 96, 8, 0, n, 8, pps_at, static_cast<int32_t>(pps.size())},
        {"IDR runs to the end", 96, 5, 0, n, 5, n - static_cast<int32_t>(idr.size()),
         static_cast<int32_t>(idr.size())},
        {"from past the SPS", 96, 7, 1, n, -1, 1, 0},
        {"negative offset", 96, 7, -1, n, -1, -1, 0},
        {"fewer than 6 bytes", 96, 7, 0, 5, -1, 0, 0},
        {"type 0", 96, 0, 0, n, -1, 0, 0},
        {"H.265 rule reads type 50 from 0x65", 265, 50, 0, n, 50, n - static_cast<int32_t>(idr.size()),
         static_cast<int32_t>(idr.size())},
    };
    for (const auto& c : cases) {
        int32_t pos = c.from, len = 0;
        EXPECT_EQ(find_nal_of_type(c.codec, b.data(), c.length, c.type, &pos, &len), c.result) << c.name;
        EXPECT_EQ(pos, c.pos) << c.name;
        EXPECT_EQ(len, c.len) << c.name;
    }
}

// The SPS of two x264 runs that differ only in pic-struct=1.
std::vector<uint8_t> first_sps(const std::string& path) {
    const auto data = read_bytes(path);
    int s = 0, e = 0;
    // s and e are relative to pos: s is the first byte after the start code, e the end of the
    // unit, so adding e moves on to the next unit.
    for (int pos = 0; pos < static_cast<int>(data.size()); pos += e) {
        if (find_start_code(data.data() + pos, static_cast<int>(data.size()) - pos, &s, &e) == 0) break;
        if ((data[pos + s] & 31) == 7) return with_start(std::vector<uint8_t>(data.begin() + pos + s, data.begin() + pos + e));
    }
    return {};
}

TEST_F(H264Timecode, RewriteSpsEqualsX264sOwnPicStructSps) {
    struct rc {
        const char* name;
        std::string args;
    } cases[] = {
        {"high", "-pix_fmt yuv420p -c:v libx264"},
        {"high10_intra", "-pix_fmt yuv420p10le -c:v libx264 -x264-params keyint=1"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> sps[2];
        for (int with = 0; with < 2; ++with) {
            const std::string path = h264_stream_temp(std::string(c.name) + "_ps" + std::to_string(with) + ".h264");
            std::string args = c.args;
            // Extends an existing x264-params list with a colon, giving keyint=1:pic-struct=1, so
            // the option is not passed twice.
            if (with) args += args.find("x264-params") == std::string::npos ? " -x264-params pic-struct=1" : ":pic-struct=1";
            ASSERT_EQ(system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 2 " +
                              args + " -f h264 '" + path + "'")
                                 .c_str()),
                      0);
            sps[with] = first_sps(path);
            ASSERT_FALSE(sps[with].empty());
        }
        // Makes sure the encoder setting really changed the SPS; otherwise the equality below
        // would hold for a rewrite that does nothing.
        ASSERT_NE(sps[0], sps[1]) << c.name;
        ASSERT_EQ(rewrite_sps(sps[0].data(), static_cast<int32_t>(sps[0].size())), 0) << c.name;
        EXPECT_EQ(sps[0], sps[1]) << c.name;
    }
    // Left unchanged with -1: an SPS without VUI, a cut SPS, another unit.
    const auto plain = with_start(sps_unit(sps_fields()));
    auto cut = vui_sps(false);
    // The flag lies in the last two bytes, so dropping three ends the data before the parser gets
    // to it.
    cut.resize(cut.size() - 3);
    std::string text;
    {
        stdout_capture cap;
        // The order of the units fixes the order of the messages compared at the end.
        for (auto unit : {plain, cut, pps}) {
            auto copy = unit;
            EXPECT_EQ(rewrite_sps(copy.data(), static_cast<int32_t>(copy.size())), -1);
            EXPECT_EQ(copy, unit);
        }
        auto short_one = std::vector<uint8_t>{0, 0, 0, 1, 0x67};
        EXPECT_EQ(rewrite_sps(short_one.data(), 5), -1);
        auto sps = vui_sps(false);
        // The return value is -1 even though the SPS has been rewritten, as the next line shows,
        // so it must not be read as a failure.
        EXPECT_EQ(patch_sps(96, sps.data(), static_cast<int32_t>(sps.size())), -1);
        EXPECT_EQ(sps, vui_sps(true));
        EXPECT_EQ(patch_sps(265, sps.data(), static_cast<int32_t>(sps.size())), -1);
        text = cap.text();
    }
    EXPECT_EQ(text,
              "rewrite_sps: the SPS has no VUI\nrewrite_sps: the SPS does not parse\n"
              "rewrite_sps: not an SPS NAL unit\nrewrite_sps: not an SPS NAL unit\n");
}

}  // namespace

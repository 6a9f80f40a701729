// The no-signal picture: the tool's command line, the files it leads to in
// every encoder format (the "ffmpeg" tool run for real on a picture the test
// makes, the 10-bit files unpacked and compared with the tool's own 8-bit
// planes), the repacking's edge cases, and the loader that puts a file into
// a pool buffer row by row.
#include "media/nosignal_picture.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/picture_layout.h"
#include "platform/command_runner.h"
#include "platform/vcu/al_types.h"
#include "unit/core/config_test_env.h"
#include "unit/media/audio_test_util.h"

namespace {

// Records every line and runs the "ffmpeg" ones for real (in the test's
// working directory, a temporary one).
class tool_runner : public command_runner {
public:
    int run(const std::string& command) override {
        {
            std::lock_guard<std::mutex> g(lock_);
            lines.push_back(command);
        }
        if (command.rfind("ffmpeg ", 0) != 0) return -1;
        return system(command.c_str());
    }
    int capture(const std::string& command, std::string&) override { return run(command); }
    pid_t detach(const std::string&) override { return -1; }
    std::vector<std::string> lines;

private:
    std::mutex lock_;
};

std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    return bytes;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// Sample i of a packed 10-bit row.
uint32_t unpack(const uint8_t* row, int i) {
    uint32_t word;
    memcpy(&word, row + (i / 3) * 4, 4);
    return word >> (10 * (i % 3)) & 0x3ff;
}

// Runs in a temporary working directory, with the tool runner installed.
class NosignalPictureTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getcwd(saved_, sizeof saved_), nullptr);
        ASSERT_EQ(chdir(dir_.file("").c_str()), 0);
        runner_ = std::make_shared<tool_runner>();
        previous_ = set_command_runner(runner_);
    }
    void TearDown() override {
        set_command_runner(previous_);
        ASSERT_EQ(chdir(saved_), 0);
    }
    static int cw(int width) { return (width + 1) / 2; }

    config_test_env env_;
    audio_test::temp_dir dir_;
    char saved_[4096] = {};
    std::shared_ptr<tool_runner> runner_;
    std::shared_ptr<command_runner> previous_;
};

TEST_F(NosignalPictureTest, FilesInEveryEncoderFormatFromTheTool) {
    ASSERT_EQ(system("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240 -frames:v 1 nosignal.png"), 0);
    const struct {
        uint32_t fourcc;
        int width, height;
        const char* pix_fmt;
        int stride;      // 10-bit: bytes a row; else 0
        size_t size;
    } cases[] = {
        {FOURCC_XV20, 1280, 720, "yuv422p", 1728, 2u * 1728 * 720},
        {FOURCC_XV15, 1920, 1080, "yuv420p", 2560, 2560u * 1080 + 2560u * 540},
        {FOURCC_XV10, 1500, 40, "gray", 2016, 2016u * 40},
        {FOURCC_XV20, 1921, 30, "yuv422p", 2592, 2u * 2592 * 30},  // the last word holds one sample
        {FOURCC_XV15, 721, 33, "yuv420p", 992, 992u * 33 + 992u * 17},
        {FOURCC_NV16, 640, 360, "yuv422p", 0, 2u * 640 * 360},
        {FOURCC_NV12, 640, 360, "nv12", 0, 640u * 360 * 3 / 2},
        {FOURCC_Y800, 640, 360, "gray", 0, 640u * 360},
    };
    for (const auto& c : cases) {
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(std::string(c.pix_fmt) + " " + size);
        stream_config& s = config_stream(0);
        s.venc_fourcc = c.fourcc;
        s.venc_width = static_cast<uint32_t>(c.width);
        s.venc_height = static_cast<uint32_t>(c.height);
        runner_->lines.clear();
        testing::internal::CaptureStdout();
        make_nosignal_file("/dev/video0", s);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, "");
        ASSERT_EQ(runner_->lines.size(), 1u);
        EXPECT_EQ(runner_->lines[0], std::string("ffmpeg -loglevel quiet -y -i nosignal.png -pix_fmt ") + c.pix_fmt +
                                         " -s " + size + " _dev_video0_nosig.yuv");
        const auto file = read_file("_dev_video0_nosig.yuv");
        ASSERT_EQ(file.size(), c.size);

        // The tool's own 8-bit planes, for comparison.
        const std::string ref_command = std::string("ffmpeg -loglevel quiet -y -i nosignal.png -pix_fmt ") +
                                        c.pix_fmt + " -s " +
                                        size + " ref.yuv";
        ASSERT_EQ(system(ref_command.c_str()), 0);
        const auto ref = read_file("ref.yuv");
        if (c.fourcc == FOURCC_NV12 || c.fourcc == FOURCC_Y800) {
            EXPECT_EQ(file, ref);  // the tool wrote the final layout
            continue;
        }
        const size_t luma = static_cast<size_t>(c.width) * c.height;
        const int chroma_rows = c.fourcc == FOURCC_XV15 ? (c.height + 1) / 2 : c.height;
        const size_t plane = static_cast<size_t>(cw(c.width)) * chroma_rows;
        if (c.fourcc == FOURCC_XV10) ASSERT_EQ(ref.size(), luma);
        else ASSERT_EQ(ref.size(), luma + 2 * plane);
        if (c.fourcc == FOURCC_NV16) {
            EXPECT_TRUE(std::equal(ref.begin(), ref.begin() + static_cast<long>(luma), file.begin()));
            bool same = true;
            for (size_t i = 0; i < plane; ++i)
                same &= file[luma + 2 * i] == ref[luma + i] && file[luma + 2 * i + 1] == ref[luma + plane + i];
            EXPECT_TRUE(same);
            continue;
        }
        // 10-bit: every sample the tool's × 4, bits 30-31 clear, zero after
        // the last word of a row.
        int mismatches = 0;
        const int luma_words = (c.width + 2) / 3;
        for (int r = 0; r < c.height; ++r) {
            const uint8_t* row = file.data() + static_cast<size_t>(r) * c.stride;
            for (int i = 0; i < c.width; ++i)
                mismatches += unpack(row, i) != 4u * ref[static_cast<size_t>(r) * c.width + i];
            for (int w = 0; w < luma_words; ++w) mismatches += (row[w * 4 + 3] & 0xc0) != 0;
            for (int b = luma_words * 4; b < c.stride; ++b) mismatches += row[b] != 0;
        }
        if (c.fourcc != FOURCC_XV10) {
            const uint8_t* chroma = file.data() + static_cast<size_t>(c.stride) * c.height;
            for (int r = 0; r < chroma_rows; ++r) {
                const uint8_t* row = chroma + static_cast<size_t>(r) * c.stride;
                for (int i = 0; i < cw(c.width); ++i) {
                    const size_t at = luma + static_cast<size_t>(r) * cw(c.width) + i;
                    mismatches += unpack(row, 2 * i) != 4u * ref[at];
                    mismatches += unpack(row, 2 * i + 1) != 4u * ref[at + plane];
                }
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}

TEST_F(NosignalPictureTest, TenBitPackingOfHandMadePlanes) {
    // XV10 at 1500: 500 words of three, then 16 zero bytes up to 2016.
    std::vector<uint8_t> white(1500 * 2, 255);
    write_file("gray.yuv", white);
    load_nosignal_yuv("gray.yuv", nosignal_gray, FOURCC_XV10, 1500, 2);
    auto file = read_file("gray.yuv");
    ASSERT_EQ(file.size(), 2u * 2016);
    uint32_t first;
    memcpy(&first, file.data(), 4);
    EXPECT_EQ(first, 1020u | 1020u << 10 | 1020u << 20);  // 255 is stored as 1020
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 2000, file.begin() + 2016), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(file[2015], 0);

    // XV20 at 1280: 426 words of three, one of two, then 20 zero bytes.
    std::vector<uint8_t> i422(1280 * 2 * 2, 0);
    for (size_t i = 0; i < i422.size(); ++i) i422[i] = static_cast<uint8_t>(i % 251);
    write_file("i422.yuv", i422);
    load_nosignal_yuv("i422.yuv", nosignal_i422, FOURCC_XV20, 1280, 2);
    file = read_file("i422.yuv");
    ASSERT_EQ(file.size(), 2u * 1728 * 2);
    uint32_t last;
    memcpy(&last, file.data() + 426 * 4, 4);
    EXPECT_EQ(last, (i422[1278] * 4u) | (i422[1279] * 4u) << 10);
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 1708, file.begin() + 1728), std::vector<uint8_t>(20, 0));
}

// A short source is reported and left as it is; a pair that is not
// converted keeps the file; the tool failing prints its command.
TEST_F(NosignalPictureTest, FailuresArePrintedAndLeaveTheFile) {
    std::vector<uint8_t> short_file(100, 7);
    write_file("short.yuv", short_file);
    testing::internal::CaptureStdout();
    load_nosignal_yuv("short.yuv", nosignal_i422, FOURCC_XV20, 64, 4);
    load_nosignal_yuv("short.yuv", nosignal_gray, FOURCC_XV20, 10, 10);  // XV20 takes I422
    load_nosignal_yuv("missing.yuv", nosignal_gray, FOURCC_XV10, 10, 10);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "error load yuv:short.yuv, need:512, real:100\nerror load yuv:missing.yuv\n");
    EXPECT_EQ(read_file("short.yuv"), short_file);

    // No nosignal.png here: the tool fails.
    stream_config& s = config_stream(0);
    s.venc_fourcc = FOURCC_NV12;
    s.venc_width = 64;
    s.venc_height = 64;
    testing::internal::CaptureStdout();
    make_nosignal_file("/dev/video1", s);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "failed ffmpeg -loglevel quiet -y -i nosignal.png -pix_fmt nv12 -s 64x64 _dev_video1_nosig.yuv\n");
}

// The still picture reaches the encoder in the format the pool uses, which
// falls back to NV12 where the codec cannot code venc_fourcc: made, loaded
// into a pool buffer as the capture device does and decoded there (BT.601,
// limited range, as the tool writes it), its colours are the PNG's.
TEST_F(NosignalPictureTest, StillPictureKeepsItsColoursInThePoolFormat) {
    // Left half red, right half blue.
    ASSERT_EQ(system("ffmpeg -nostdin -v error -y -f lavfi -i color=red:size=160x120 -f lavfi -i color=blue:size=160x120 "
                     "-filter_complex hstack -frames:v 1 nosignal.png"),
              0);
    const struct {
        uint32_t codec, fourcc, pool;
    } cases[] = {
        {96, FOURCC_Y800, FOURCC_NV12},    // H.264 has no 4:0:0 here
        {96, FOURCC_XV10, FOURCC_NV12},
        {1002, FOURCC_NV16, FOURCC_NV12},  // JPEG pictures are 4:2:0 8-bit
        {265, FOURCC_NV16, FOURCC_NV16},
        {265, FOURCC_XV15, FOURCC_XV15},
    };
    const int w = 320, h = 120;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.codec) + " " + std::to_string(c.fourcc));
        stream_config& s = config_stream(0);
        s.venc_codec = c.codec;
        s.venc_fourcc = c.fourcc;
        s.venc_width = w;
        s.venc_height = h;
        remove("_dev_video0_nosig.yuv");
        make_nosignal_file("/dev/video0", s);
        const picture_layout l = pool_picture_layout(c.pool, w, h);
        std::vector<uint8_t> pool(static_cast<size_t>(l.size), 0);
        ASSERT_GT(load_nosignal_into_buffer("_dev_video0_nosig.yuv", c.pool, w, h, pool.data(), pool.size()), 0);
        const bool tenbit = l.bit_depth == 10;
        // Sample i of a row of the pool, as 8 bits.
        auto sample = [&](size_t offset, int pitch, int row, int i) -> int {
            const uint8_t* r = pool.data() + offset + static_cast<size_t>(row) * pitch;
            return tenbit ? static_cast<int>(unpack(r, i) / 4) : r[i];
        };
        auto rgb = [&](int x, int y) {
            const int crow = l.chroma_rows == h ? y : y / 2;
            const int yy = sample(0, l.luma_pitch, y, x) - 16;
            const int u = sample(static_cast<size_t>(l.chroma_offset), l.chroma_pitch, crow, x / 2 * 2) - 128;
            const int v = sample(static_cast<size_t>(l.chroma_offset), l.chroma_pitch, crow, x / 2 * 2 + 1) - 128;
            return std::vector<double>{1.164 * yy + 1.596 * v, 1.164 * yy - 0.392 * u - 0.813 * v, 1.164 * yy + 2.017 * u};
        };
        // Within 40 of full and of zero: room for the tool's scaling and
        // rounding, far from any other colour.
        for (int y : {10, 60, 110}) {
            const auto red = rgb(40, y), blue = rgb(280, y);
            EXPECT_TRUE(red[0] > 215 && red[1] < 40 && red[2] < 40) << red[0] << " " << red[1] << " " << red[2];
            EXPECT_TRUE(blue[2] > 215 && blue[0] < 40 && blue[1] < 40) << blue[0] << " " << blue[1] << " " << blue[2];
        }
    }
}

TEST(NosignalLayout, RowStrideAndNv16FromI422) {
    const struct {
        uint32_t fourcc;
        int width, stride;
    } cases[] = {{FOURCC_XV20, 1280, 1728}, {FOURCC_XV15, 1920, 2560}, {FOURCC_XV10, 1500, 2016},
                 {FOURCC_XV20, 1921, 2592}, {FOURCC_NV12, 1921, 1921}, {FOURCC_Y800, 720, 720}};
    for (const auto& c : cases) EXPECT_EQ(nosignal_row_stride(c.fourcc, c.width), c.stride) << c.width;

    // 3 x 2 (odd width): two chroma samples a row.
    const uint8_t y[6] = {1, 2, 3, 4, 5, 6}, u[4] = {10, 11, 12, 13}, v[4] = {20, 21, 22, 23};
    uint8_t out[6 + 8];
    nv16_from_i422(y, u, v, 3, 2, out);
    const uint8_t want[] = {1, 2, 3, 4, 5, 6, 10, 20, 11, 21, 12, 22, 13, 23};
    EXPECT_EQ(std::vector<uint8_t>(out, out + 14), std::vector<uint8_t>(want, want + 14));
}

// A converted file lands in a pool buffer row by row at the pool's pitch
// and chroma offset; the pitch's fill bytes are left alone.
TEST_F(NosignalPictureTest, LoaderCopiesRowsIntoThePoolLayout) {
    const uint32_t fourccs[] = {FOURCC_NV12, FOURCC_NV16, FOURCC_XV15, FOURCC_XV20, FOURCC_Y800, FOURCC_XV10};
    const int sizes[][2] = {{720, 576}, {1366, 768}};
    for (uint32_t fourcc : fourccs)
        for (const auto& wh : sizes) {
            const int w = wh[0], h = wh[1];
            SCOPED_TRACE(std::to_string(fourcc) + " " + std::to_string(w));
            // The converted file, from planes with a pattern.
            const bool tenbit = fourcc == FOURCC_XV15 || fourcc == FOURCC_XV20 || fourcc == FOURCC_XV10;
            const bool mono = fourcc == FOURCC_Y800 || fourcc == FOURCC_XV10;
            const bool half = fourcc == FOURCC_NV12 || fourcc == FOURCC_XV15;
            const int chroma_rows = mono ? 0 : half ? (h + 1) / 2 : h;
            const size_t luma = static_cast<size_t>(w) * h;
            std::vector<uint8_t> planes(luma + 2 * static_cast<size_t>(cw(w)) * chroma_rows);
            for (size_t i = 0; i < planes.size(); ++i) planes[i] = static_cast<uint8_t>((i * 7 + i / 977) & 0xff);
            write_file("pic.yuv", planes);
            const uint32_t source = mono ? nosignal_gray : half ? nosignal_i420 : nosignal_i422;
            if (fourcc != FOURCC_NV12 && fourcc != FOURCC_Y800) load_nosignal_yuv("pic.yuv", source, fourcc, w, h);
            const auto file = read_file("pic.yuv");

            const picture_layout l = pool_picture_layout(fourcc, w, h);
            std::vector<uint8_t> buffer(static_cast<size_t>(l.size), 0xA5);
            const int got = load_nosignal_into_buffer("pic.yuv", fourcc, w, h, buffer.data(), buffer.size());
            EXPECT_EQ(got, static_cast<int>(file.size()));
            const int luma_row = tenbit ? nosignal_row_stride(fourcc, w) : w;
            const int chroma_row = tenbit ? luma_row : 2 * cw(w);
            int wrong = 0, touched = 0;
            size_t at = 0;
            for (int plane = 0; plane < (mono ? 1 : 2); ++plane) {
                const int rows = plane == 0 ? h : chroma_rows;
                const int bytes = plane == 0 ? luma_row : chroma_row;
                const int pitch = plane == 0 ? l.luma_pitch : l.chroma_pitch;
                const size_t offset = plane == 0 ? 0 : static_cast<size_t>(l.chroma_offset);
                for (int r = 0; r < rows; ++r, at += static_cast<size_t>(bytes)) {
                    const uint8_t* dst = buffer.data() + offset + static_cast<size_t>(r) * pitch;
                    wrong += memcmp(dst, file.data() + at, static_cast<size_t>(bytes)) != 0;
                    for (int b = bytes; b < pitch; ++b) touched += dst[b] != 0xA5;
                }
            }
            EXPECT_EQ(at, file.size());
            EXPECT_EQ(wrong, 0);
            EXPECT_EQ(touched, 0);
        }
}

}  // namespace

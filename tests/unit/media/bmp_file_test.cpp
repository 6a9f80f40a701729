// Logo bitmaps: the checks and the row readers on files written here (and by
// the ffmpeg tool).
#include "media/bmp_file.h"

#include <gtest/gtest.h>

#include "media/osd_overlay.h"
#include "tests/unit/media/osd_test_util.h"

using namespace osd_test;

namespace {

struct check_case {
    const char* name;
    bmp_recipe recipe;
    bool accepted;
    const char* line;
};

TEST(BmpFile, HeaderChecksAsATable) {
    scoped_work_dir dir("");
    bmp_recipe base;
    bmp_recipe top_down = base;
    top_down.height = -2;
    bmp_recipe palette = base;
    palette.bits = 8;
    bmp_recipe rle = base;
    rle.compression = 1;
    bmp_recipe negative_width = base;
    negative_width.width = -4;
    bmp_recipe large_info = base;
    large_info.info_size = 124;
    bmp_recipe short_header = base;
    short_header.cut_to = 40;  // 34 bytes would do for the fields, 54 are read
    bmp_recipe huge = base;
    huge.width = 100000;
    huge.height = 100000;
    huge.cut_to = 200;
    const check_case cases[] = {
        {"24-bit", base, true, "bitmap 4 x 2\n"},
        {"top-down", top_down, false, "bmpInfo.bmiHeader.biHeight < 0"},
        {"8-bit palette", palette, false, "bitmap format(8) not supported!\n"},
        {"compressed", rle, false, "not support compressed bitmap file!"},
        {"negative width", negative_width, false, ""},
        {"larger info header", large_info, true, "bitmap 4 x 2\n"},
        {"header cut short", short_header, false, "not bitmap file"},
        {"dimensions far beyond the file", huge, true, "bitmap 100000 x 100000\n"},
    };
    for (const check_case& c : cases) {
        std::vector<uint8_t> bytes = make_bmp(c.recipe);
        int64_t w = -1, h = -1, bits = -1;
        bool ok = false;
        std::string out = printed([&] { ok = check_bmp_header(bytes.data(), bytes.size(), w, h, bits); });
        EXPECT_EQ(ok, c.accepted) << c.name;
        EXPECT_EQ(out, c.line) << c.name;
        if (ok) {
            EXPECT_EQ(w, c.recipe.width) << c.name;
            EXPECT_EQ(h, c.recipe.height) << c.name;
            EXPECT_EQ(bits, c.recipe.bits) << c.name;
        } else {
            EXPECT_EQ(w, -1) << c.name;  // outputs untouched on refusal
        }
    }
    // A PNG named .bmp.
    const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> padded(png);
    padded.resize(100, 0);
    int64_t w, h, bits;
    EXPECT_EQ(printed([&] { EXPECT_FALSE(check_bmp_header(padded.data(), padded.size(), w, h, bits)); }),
              "not bitmap file");
}

TEST(BmpFile, CheckBmpReadsWholeFilesBelowFiveMegabytes) {
    scoped_work_dir dir("");
    int64_t w, h, bits;
    EXPECT_EQ(printed([&] { EXPECT_FALSE(check_bmp("missing.bmp", w, h, bits)); }),
              "check_bmp fopen missing.bmp error\n");
    write_bytes("empty.bmp", {});
    EXPECT_EQ(printed([&] { EXPECT_FALSE(check_bmp("empty.bmp", w, h, bits)); }), "check_bmp fopen empty.bmp error\n");

    // 5 MB exactly is refused, one byte less is read.
    bmp_recipe big;
    big.width = 1024;
    big.height = 1;
    std::vector<uint8_t> bytes = make_bmp(big);
    bytes.resize(k_bmp_file_limit, 0);
    write_bytes("five.bmp", bytes);
    EXPECT_EQ(read_file_to_shared_buffer("five.bmp").size(), 0u);
    EXPECT_FALSE(printed([&] { EXPECT_FALSE(check_bmp("five.bmp", w, h, bits)); }).empty());
    bytes.resize(k_bmp_file_limit - 1);
    write_bytes("under.bmp", bytes);
    EXPECT_EQ(read_file_to_shared_buffer("under.bmp").size(), k_bmp_file_limit - 1);
    EXPECT_EQ(printed([&] { EXPECT_TRUE(check_bmp("under.bmp", w, h, bits)); }), "bitmap 1024 x 1\n");
}

struct rows_case {
    const char* name;
    int width, height, bits;
};

// Rows arrive top row first: 3-pixel 24-bit rows (9 bytes + 3 fill), 4-pixel
// rows (no fill), 32-bit alpha as stored.
TEST(BmpFile, RowReadersTopRowFirstWithFillSkipped) {
    scoped_work_dir dir("");
    const rows_case cases[] = {{"3 wide 24-bit", 3, 3, 24}, {"4 wide 24-bit", 4, 2, 24}, {"32-bit alpha", 3, 2, 32}};
    for (const rows_case& c : cases) {
        bmp_recipe s;
        s.width = c.width;
        s.height = c.height;
        s.bits = static_cast<uint16_t>(c.bits);
        s.pixel = [](int r, int col) { return (0x10u + r * 16 + col) << 24 | (0x40u + col) << 16 | (0x80u + r) << 8 | 0x11u * (r + 1); };
        write_bytes("x.bmp", make_bmp(s));
        std::vector<uint8_t> px(static_cast<size_t>(c.width) * c.height * 4, 0xEE);
        int w = 0, h = 0;
        ASSERT_EQ(c.bits == 24 ? bmp_rows_to_rgba(px.data(), px.size(), &w, &h, "x.bmp")
                               : bmp_rows_copy32(px.data(), px.size(), &w, &h, "x.bmp"),
                  0)
            << c.name;
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        for (int r = 0; r < c.height; ++r)
            for (int col = 0; col < c.width; ++col) {
                const uint8_t* p = &px[(static_cast<size_t>(r) * c.width + col) * 4];
                const uint32_t want = s.pixel(r, col);
                EXPECT_EQ(p[0], want & 0xff) << c.name << " " << r << "," << col;
                EXPECT_EQ(p[1], (want >> 8) & 0xff);
                EXPECT_EQ(p[2], (want >> 16) & 0xff);
                EXPECT_EQ(p[3], c.bits == 24 ? 255u : want >> 24) << c.name;
            }
        if (c.bits == 24) {
            std::vector<uint8_t> rgb(static_cast<size_t>(c.width) * c.height * 3);
            ASSERT_EQ(bmp_rows_to_rgb(rgb.data(), rgb.size(), nullptr, nullptr, "x.bmp"), 0);
            EXPECT_EQ(rgb[0], s.pixel(0, 0) & 0xff);
            EXPECT_EQ(rgb[rgb.size() - 1], (s.pixel(c.height - 1, c.width - 1) >> 16) & 0xff);
        }
    }
    int w = 7, h = 7;
    EXPECT_EQ(bmp_rows_to_rgba(nullptr, 0, &w, nullptr, "x.bmp"), 0);
    EXPECT_EQ(w, 7);  // filled only when both are given
    EXPECT_EQ(bmp_rows_to_rgba(nullptr, 0, &w, &h, "missing.bmp"), -1);
    write_bytes("short.bmp", std::vector<uint8_t>(53, 'B'));
    EXPECT_EQ(bmp_rows_copy32(nullptr, 0, &w, &h, "short.bmp"), -1);
}

// A file shorter than its rows and rows beyond the given memory: nothing is
// written past the memory, the missing rows stay as they were.
TEST(BmpFile, ShortFilesAndSmallMemoryAreBounded) {
    scoped_work_dir dir("");
    bmp_recipe s;
    s.width = 4;
    s.height = 4;
    s.cut_to = 54 + 16 + 5;  // the bottom row and part of the next
    write_bytes("cut.bmp", make_bmp(s));
    std::vector<uint8_t> px(4 * 4 * 4 + 8, 0xEE);
    ASSERT_EQ(bmp_rows_to_rgba(px.data(), 4 * 4 * 4, nullptr, nullptr, "cut.bmp"), 0);
    EXPECT_EQ(px[3 * 16], s.pixel(3, 0) & 0xff);  // bottom row read
    EXPECT_EQ(px[0], 0xEE);                          // top row never arrived
    for (size_t i = 64; i < px.size(); ++i) EXPECT_EQ(px[i], 0xEE);
    std::vector<uint8_t> small(16, 0xEE);
    s.cut_to = 0;
    write_bytes("full.bmp", make_bmp(s));
    ASSERT_EQ(bmp_rows_to_rgba(small.data(), small.size(), nullptr, nullptr, "full.bmp"), 0);
    EXPECT_EQ(small[0], s.pixel(0, 0) & 0xff);  // only the top row fits
}

// BMP files the ffmpeg tool writes (24-bit bgr24 and 32-bit bgra) pass the
// check and read back with the colours they were made with.
TEST(BmpFile, FfmpegWrittenFiles) {
    scoped_work_dir dir("");
    const struct {
        const char* pix_fmt;
        int bits;
    } forms[] = {{"bgr24", 24}, {"bgra", 32}};
    for (const auto& f : forms) {
        std::string cmd = std::string("ffmpeg -nostdin -v error -y -f lavfi -i color=c=0x3366CC:s=10x6 -frames:v 1 ") +
                          "-pix_fmt " + f.pix_fmt + " ff.bmp";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        int64_t w, h, bits;
        ASSERT_TRUE(check_bmp("ff.bmp", w, h, bits));
        EXPECT_EQ(w, 10);
        EXPECT_EQ(h, 6);
        EXPECT_EQ(bits, f.bits);
        tuft::shared_buffer logo;
        osd_load_logo(logo, "ff.bmp");
        ASSERT_EQ(logo.size(), 10u * 6 * 4);
        // Blue, green, red, alpha; the colour went through Y'CbCr in lavfi.
        EXPECT_NEAR(logo.data()[0], 0xCC, 4);
        EXPECT_NEAR(logo.data()[1], 0x66, 4);
        EXPECT_NEAR(logo.data()[2], 0x33, 4);
        EXPECT_EQ(logo.data()[3], 0xFF);
    }
}

}  // namespace

// OSD text: layout sums, colouring and conversion with DejaVu Sans Mono (one
// advance for every glyph: 10 pixels at size 12, 9 at size 11) and DejaVu Sans.
#include "media/osd_text.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include "tests/unit/media/osd_test_util.h"

using namespace osd_test;

namespace {

// Left bearing of a character in the mono font at a size (96 dpi).
int left_bearing(char16_t c, int size) {
    FT_Library lib;
    FT_Face face;
    EXPECT_EQ(FT_Init_FreeType(&lib), 0);
    EXPECT_EQ(FT_New_Face(lib, k_dejavu_mono, 0, &face), 0);
    FT_Set_Char_Size(face, 0, size * 64, 96, 96);
    FT_Load_Char(face, c, FT_LOAD_RENDER);
    int left = face->glyph->bitmap_left;
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return left;
}

const uint8_t* px(const tuft::shared_buffer& b, int row, int col) {
    return b.data() + (static_cast<size_t>(row) * bitmap_width(b) + col) * 4;
}

int first_lit_column(const tuft::shared_buffer& b) {
    for (int c = 0; c < bitmap_width(b); ++c)
        for (int r = 0; r < bitmap_height(b); ++r)
            if (px(b, r, c)[3]) return c;
    return -1;
}

TEST(OsdText, LayoutSumsAndPlacement) {
    scoped_work_dir dir(k_dejavu_mono);
    // Ten glyphs of advance 10: T = 100 raised to 128, s = 28, pen at 14.
    tuft::shared_buffer b;
    ASSERT_EQ(render_osd_text(12, "HHHHHHHHHH", b, 0xFFFFFF, k_osd_no_background, 0, "utf-8"), 0);
    EXPECT_EQ(bitmap_width(b), 128);
    EXPECT_EQ(first_lit_column(b), 14 + left_bearing('H', 12));
    // The byte length is W x H0 x 4 with H0 = 2 (M + M / 10); the height is
    // at most H0 and even content plus 2 pads.
    const uint64_t h0 = b.size() / (128 * 4);
    EXPECT_EQ(b.size() % (128 * 4), 0u);
    EXPECT_LE(static_cast<uint64_t>(bitmap_height(b)), h0);
    EXPECT_GT(bitmap_height(b), 0);

    // Fixed width 300 with advances of 90: W 300, T 96; columns 96..299 stay
    // all zero, with or without a background.
    for (uint32_t bcolor : {k_osd_no_background, 0x0000FFu}) {
        tuft::shared_buffer f;
        ASSERT_EQ(render_osd_text(11, "HHHHHHHHHH", f, 0xFFFFFF, bcolor, 300, "utf-8"), 0);
        ASSERT_EQ(bitmap_width(f), 300);
        for (int r = 0; r < static_cast<int>(f.size() / (300 * 4)); ++r)
            for (int c = 96; c < 300; ++c)
                ASSERT_EQ(px(f, r, c)[0] | px(f, r, c)[1] | px(f, r, c)[2] | px(f, r, c)[3], 0) << r << "," << c;
        if (bcolor != k_osd_no_background) {
            EXPECT_EQ(px(f, 0, 95)[3], 255);
        }
    }
}

TEST(OsdText, ColouringAsATable) {
    scoped_work_dir dir(k_dejavu_mono);
    struct colour_case {
        uint32_t color, bcolor;
    };
    for (const colour_case& c : {colour_case{0xFF0000, k_osd_no_background}, colour_case{0xFFFFFF, 0x000000},
                                 colour_case{0x00FF00, 0x0000FF}}) {
        tuft::shared_buffer b;
        ASSERT_EQ(render_osd_text(24, "Ag", b, c.color, c.bcolor, 0, "utf-8"), 0);
        const int t = bitmap_width(b);
        int covered = 0, partial = 0;
        for (int r = 0; r < bitmap_height(b); ++r)
            for (int col = 0; col < t; ++col) {
                const uint8_t* p = px(b, r, col);
                if (c.bcolor == k_osd_no_background) {
                    // The text colour, red first, with the coverage as alpha.
                    ASSERT_EQ(p[0], 255);
                    ASSERT_EQ(p[1], 0);
                    ASSERT_EQ(p[2], 0);
                    covered += p[3] == 255;
                    partial += p[3] > 0 && p[3] < 255;
                } else {
                    ASSERT_EQ(p[3], 255);
                    if (c.bcolor == 0 && c.color == 0xFFFFFF) {
                        // White over black: grey levels only.
                        ASSERT_EQ(p[0], p[1]);
                        ASSERT_EQ(p[1], p[2]);
                        covered += p[0] == 255;
                        partial += p[0] > 0 && p[0] < 255;
                    } else {
                        // Green over blue: red stays 0, green + blue about 255 (the
                        // background's blue stays blue).
                        ASSERT_EQ(p[0], 0);
                        ASSERT_NEAR(p[1] + p[2], 255, 1);
                        covered += p[1] == 255;
                    }
                }
            }
        EXPECT_GT(covered, 10) << std::hex << c.color;
        if (c.bcolor != 0x0000FF) {
            EXPECT_GT(partial, 10) << "anti-aliased edges";
        }
    }
}

TEST(OsdText, FontSizeIsPointsAtNinetySixDpi) {
    scoped_work_dir dir(k_dejavu_mono);
    // Size 36 gives a 48-pixel em: the mono advance is 0.6 em = 29 pixels.
    tuft::shared_buffer b;
    ASSERT_EQ(render_osd_text(36, "HHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHH", b, 0xFFFFFF, 0, 0, "utf-8"), 0);
    EXPECT_EQ(bitmap_width(b), (32 * 29 + 31) / 32 * 32);
}

TEST(OsdText, ConversionToUtf16Units) {
    struct conv_case {
        const char* text;
        std::u16string units;
        int result;
    };
    const conv_case cases[] = {
        {"Ab", u"Ab", 0},
        {"\xE4\xB8\xAD\xE6\x96\x87 OSD", u"\u4e2d\u6587 OSD", 0},         // CJK and Latin
        {"\xF0\x9F\x98\x80", std::u16string{char16_t(0xD83D), char16_t(0xDE00)}, 0},  // emoji: two surrogates
        {"", u"", 0},
        {"bad \xC3(", u"", -1},
        {"cut \xE4\xB8", u"", -1},
    };
    for (const conv_case& c : cases) {
        std::u16string wide;
        EXPECT_EQ(utf8_to_utf16(c.text, wide, "utf-8"), c.result) << c.text;
        EXPECT_EQ(wide, c.units) << c.text;
    }
    std::u16string wide;
    EXPECT_EQ(utf8_to_utf16("x", wide, "no-such-encoding"), -1);
}

TEST(OsdText, EdgeCasesAndFailures) {
    {
        scoped_work_dir dir(k_dejavu_sans);
        // Empty text: fixed width, height 0, no bytes, success.
        tuft::shared_buffer e;
        ASSERT_EQ(render_osd_text(20, "", e, 0xFFFFFF, k_osd_no_background, 64, "utf-8"), 0);
        EXPECT_EQ(bitmap_width(e), 64);
        EXPECT_EQ(bitmap_height(e), 0);
        EXPECT_EQ(e.size(), 0u);
        // An emoji is drawn as two units, each loaded as a character.
        tuft::shared_buffer one, emoji;
        ASSERT_EQ(render_osd_text(20, "\xF0\x9F\x98\x80", emoji, 0xFFFFFF, 0, 0, "utf-8"), 0);
        ASSERT_EQ(render_osd_text(20, "\xED\xA0\xBD", one, 0xFFFFFF, 0, 0, "utf-8"), -1);  // not UTF-8
        EXPECT_GT(bitmap_width(emoji), 0);
        // Invalid UTF-8: -1, nothing printed, bitmap untouched.
        tuft::shared_buffer bad;
        bad.word(6) = 5;
        EXPECT_EQ(printed([&] { EXPECT_EQ(render_osd_text(20, "\xFF", bad, 0, 0, 0, "utf-8"), -1); }), "");
        EXPECT_EQ(bitmap_width(bad), 5);
        // A very long text stops growing at the layout limit.
        tuft::shared_buffer wide;
        ASSERT_EQ(render_osd_text(72, std::string(2000, 'W').c_str(), wide, 0xFFFFFF, 0, 0, "utf-8"), 0);
        EXPECT_LE(bitmap_width(wide), k_osd_text_max_width);
    }
    scoped_work_dir no_font("");
    tuft::shared_buffer b;
    b.word(6) = 3;
    std::string out = printed([&] { EXPECT_EQ(render_osd_text(20, "x", b, 0, 0, 0, "utf-8"), -1); });
    EXPECT_EQ(out.rfind("FT_New_Face failed ", 0), 0u) << out;
    EXPECT_EQ(bitmap_width(b), 3);
    EXPECT_EQ(b.size(), 0u);
}

}  // namespace

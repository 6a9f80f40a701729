/*
 * Draws one line of text in stages: iconv turns the bytes into UTF-16 units, FreeType renders a
 * coverage picture per unit, the pictures are laid out in a zeroed bitmap and a last pass turns
 * coverage into colour. The layout depends on the measures of all glyphs, so these are collected
 * before the bitmap is sized. Calls share no state, since font library and face are opened and
 * released within one call. The bitmap's length and geometry words are set only once its memory is
 * known to suffice.
 */
#include "media/osd_text.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <iconv.h>
#include <stdio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Holds a copy of what the layout needs from the face's glyph slot, because the next FT_Load_Char
// overwrites that slot.
struct glyph {
    int32_t width = 0, rows = 0, left = 0, top = 0, advance = 0;
    std::vector<uint8_t> pixels;  // rows x width pixels, each byte the coverage
};

// An empty text gives no glyphs: the result is then fixed_width wide, 0 high and still a success.
int render_glyphs(FT_Face face, const std::u16string& wide, tuft::shared_buffer& bitmap, uint32_t color,
                  uint32_t bcolor, uint32_t fixed_width) {
    std::vector<glyph> glyphs;
    int64_t total = 0;  // T
    int32_t m = 0;      // M
    for (char16_t c : wide) {
        FT_Error e = FT_Load_Char(face, c, FT_LOAD_DEFAULT);
        if (e) {
            printf("FT_Load_Char failed %x\n", e);
            return -1;
        }
        e = FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL);
        if (e) {
            printf("FT_Render_Glyph failed %x\n", e);
            return -1;
        }
        const FT_GlyphSlot slot = face->glyph;
        const FT_Bitmap& fb = slot->bitmap;
        glyph g;
        g.width = static_cast<int32_t>(fb.width);
        g.rows = static_cast<int32_t>(fb.rows);
        g.left = slot->bitmap_left;
        g.top = slot->bitmap_top;
        // The advance is in 1/64 pixel: 640 becomes 10.
        g.advance = static_cast<int32_t>(slot->advance.x >> 6);
        // A text wider than anything shown stops here instead of growing
        // without bound.
        if (total + g.advance > k_osd_text_max_width) break;
        g.pixels.resize(static_cast<size_t>(g.rows) * static_cast<size_t>(g.width) * 4);
        for (int32_t r = 0; r < g.rows; ++r) {
            // Source rows lie `pitch` bytes apart, which can differ from the width.
            const uint8_t* src = fb.buffer + static_cast<ptrdiff_t>(r) * fb.pitch;
            uint8_t* dst = g.pixels.data() + static_cast<size_t>(r) * static_cast<size_t>(g.width) * 4;
            for (int32_t col = 0; col < g.width; ++col) memset(dst + col * 4, src[col], 4);
        }
        total += g.advance;
        // Bounds the rows and the ascent alike: 20 rows with top 15 give 25, 5 rows with top 18
        // give 18. m is never below a glyph's top, so m - top cannot be negative.
        m = std::max(m, g.rows + std::abs(g.rows - g.top));
        glyphs.push_back(std::move(g));
    }
    const int32_t pad = m / 10;
    // Working height with room to spare; the height reported at the end may be lower. With m = 25,
    // pad is 2 and h0 is 54.
    const int64_t h0 = 2 * (static_cast<int64_t>(m) + pad);
    // The width is rounded up to 32 and the spare pixels are split around the text: a total of 100
    // gives t = 128, s = 28 and a left margin of 14.
    int64_t t = total <= 0 ? 0 : (total + 31) / 32 * 32;
    const int64_t s = t - std::max<int64_t>(total, 0);
    int32_t g_min = 0;
    for (size_t k = 0; k < glyphs.size(); ++k)
        g_min = k == 0 ? m - glyphs[k].top : std::min(g_min, m - glyphs[k].top);
    // A larger fixed_width only adds columns on the right; they stay zero, as the colour pass
    // stops at t.
    const int64_t w = std::max<int64_t>(fixed_width, t);

    tuft::buffer& b = *bitmap.buf;
    const uint64_t bytes = static_cast<uint64_t>(w) * static_cast<uint64_t>(h0) * 4;
    b.reserve(bytes);
    if (b.capacity < bytes) return -1;
    b.length = bytes;
    if (bytes) memset(b.data, 0, bytes);

    int64_t pen = 0, f = 0;
    for (const glyph& g : glyphs) {
        // Puts all glyphs on one baseline. With m = 25, pad = 2 and tops 18 and 15, g_min is 7 and
        // y is 2 and 5; with the second pad their rows start at 4 and 7, so both baselines lie at
        // 22.
        const int64_t y = static_cast<int64_t>(m - g.top) - g_min + pad;
        f = std::max<int64_t>(f, g.rows + y);
        f = (f + 1) & ~int64_t{1};
        const int64_t x0 = s / 2 + g.left + pen;
        for (int32_t r = 0; r < g.rows; ++r) {
            const int64_t row = y + pad + r;
            // Signed checks: a negative bearing must not wrap into the row above.
            if (row < 0 || row >= h0 || x0 < 0 || x0 + g.width > w || g.width == 0) continue;
            memcpy(b.data + (static_cast<uint64_t>(row) * static_cast<uint64_t>(w) + static_cast<uint64_t>(x0)) * 4,
                   g.pixels.data() + static_cast<size_t>(r) * static_cast<size_t>(g.width) * 4,
                   static_cast<size_t>(g.width) * 4);
        }
        pen += g.advance;
    }
    // f already holds one pad; the two added here are the second one above the glyphs and the one
    // below. f was rounded up to even, so the height is even too.
    const int64_t height = std::min<int64_t>(f + 2 * pad, h0);

    const uint8_t c0 = color & 0xff, c1 = (color >> 8) & 0xff, c2 = (color >> 16) & 0xff;
    const uint8_t b0 = bcolor & 0xff, b1 = (bcolor >> 8) & 0xff, b2 = (bcolor >> 16) & 0xff;
    // Both colours are 0xRRGGBB and the pixel is red first: the background's
    // red goes to byte 0 like the text's (taking its blue there would show a
    // blue background red).
    const bool transparent = bcolor == k_osd_no_background;
    for (int64_t r = 0; r < height; ++r) {
        uint8_t* p = b.data + static_cast<uint64_t>(r) * static_cast<uint64_t>(w) * 4;
        for (int64_t col = 0; col < t; ++col, p += 4) {
            const unsigned a = p[3];
            // Without a background the text colour fills the pixel and alpha keeps the coverage.
            // Otherwise both colours are mixed and the pixel turns opaque: background 100, text
            // 200 and a = 51 give (100 * 204 + 200 * 51) / 255 = 120.
            if (transparent) {
                p[0] = c2;
                p[1] = c1;
                p[2] = c0;
            } else {
                p[0] = static_cast<uint8_t>((b2 * (255 - a) + c2 * a) / 255);
                p[1] = static_cast<uint8_t>((b1 * (255 - a) + c1 * a) / 255);
                p[2] = static_cast<uint8_t>((b0 * (255 - a) + c0 * a) / 255);
                p[3] = 255;
            }
        }
    }
    bitmap.word(6) = static_cast<int32_t>(w);
    bitmap.word(7) = static_cast<int32_t>(height);
    return 0;
}

}  // namespace

// Units are appended only after the whole text was converted, so a bad sequence leaves `wide`
// unchanged.
int utf8_to_utf16(const char* text, std::u16string& wide, const char* encoding) {
    if (!text || !encoding) return -1;
    // glibc's "utf-16" is little-endian with a byte-order mark; big-endian
    // without one gives the units the appliance's converter yields.
    iconv_t cd = iconv_open("UTF-16BE", encoding);
    if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
    const size_t length = strlen(text);
    // A UTF-8 byte yields at most two bytes of UTF-16, so this cannot run short: "abc" gets 40
    // bytes and uses 6.
    const size_t room = (length + 7) * 4;
    char* out = static_cast<char*>(calloc(room, 1));
    if (!out) {
        iconv_close(cd);
        return -1;
    }
    char* in = const_cast<char*>(text);
    size_t in_left = length, out_left = room;
    char* at = out;
    size_t r = iconv(cd, &in, &in_left, &at, &out_left);
    if (r == static_cast<size_t>(-1)) {
        free(out);
        iconv_close(cd);
        return -1;
    }
    const size_t produced = room - out_left;
    for (size_t i = 0; i + 1 < produced; i += 2) {
        // The casts to uint8_t keep bytes from 0x80 up from being sign-extended: 0x20, 0xAC gives
        // 0x20AC.
        const char16_t unit = static_cast<char16_t>(static_cast<uint8_t>(out[i]) << 8 | static_cast<uint8_t>(out[i + 1]));
        if (unit == 0) break;
        wide.push_back(unit);
    }
    free(out);
    iconv_close(cd);
    return 0;
}

// font_size is in points at 96 dpi, so 30 means 30 * 96 / 72 = 40 pixels per em.
int render_text_freetype(int font_size, const std::u16string& wide, tuft::shared_buffer& bitmap, uint32_t color,
                         uint32_t bcolor, uint32_t fixed_width) {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    FT_Error e = FT_Init_FreeType(&library);
    if (e) {
        printf("FT_Init_FreeType failed %x\n", e);
        library = nullptr;
    } else if ((e = FT_New_Face(library, "font.ttf", 0, &face)) != 0) {
        printf("FT_New_Face failed %x\n", e);
        face = nullptr;
    } else if ((e = FT_Select_Charmap(face, FT_ENCODING_UNICODE)) != 0) {
        printf("FT_Select_Charmap failed %x\n", e);
    } else if ((e = FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(font_size) * 64, 96, 96)) != 0) {
        printf("FT_Set_Pixel_Sizes failed %x\n", e);
    }
    int result = -1;
    if (library && face) result = render_glyphs(face, wide, bitmap, color, bcolor, fixed_width);
    // The face goes first, because releasing the library destroys the faces that still belong to
    // it.
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
    return result;
}

int render_osd_text(int font_size, const char* text, tuft::shared_buffer& bitmap, uint32_t color, uint32_t bcolor,
                    uint32_t fixed_width, const char* encoding) {
    std::u16string wide;
    if (utf8_to_utf16(text, wide, encoding) != 0) return -1;
    return render_text_freetype(font_size, wide, bitmap, color, bcolor, fixed_width);
}

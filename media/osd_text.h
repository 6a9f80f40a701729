// One line of OSD text (UTF-8) drawn with FreeType from "font.ttf" in the
// working directory into a bitmap of red, green, blue, alpha pixels (width in
// word 6, height in word 7 of the shared_buffer). The font is loaded afresh
// for every call.
#pragma once
#include <cstdint>
#include <string>

#include "core/buffer.h"

// Background colour that means "no background".
constexpr uint32_t k_osd_no_background = 0xF1F1F1;
// Glyphs are laid out up to this many pixels; nothing wider is ever shown.
constexpr int k_osd_text_max_width = 4096;

// 0, or -1 when the text cannot be converted or rendered (the bitmap is then
// left as it was).
int render_osd_text(int font_size, const char* text, tuft::shared_buffer& bitmap, uint32_t color, uint32_t bcolor,
                    uint32_t fixed_width, const char* encoding);
// Appends the UTF-16 code units of `text` (one per character of `wide`;
// characters beyond the Basic Multilingual Plane arrive as two surrogates).
int utf8_to_utf16(const char* text, std::u16string& wide, const char* encoding);
int render_text_freetype(int font_size, const std::u16string& wide, tuft::shared_buffer& bitmap, uint32_t color,
                         uint32_t bcolor, uint32_t fixed_width);

// Bitmap geometry words.
inline int32_t bitmap_width(const tuft::shared_buffer& b) { return b.word(6); }
inline int32_t bitmap_height(const tuft::shared_buffer& b) { return b.word(7); }

// Arabic text for a renderer without a shaping engine: letters replaced by
// presentation forms, then the text turned for right-to-left display.
// Nothing calls it yet.
#pragma once
#include <string>

// Each letter U+0621..U+064A becomes its initial presentation form (a letter
// without one its isolated form; see tools/gen-arabic-forms); lam followed by
// an alef becomes one lam-alef final ligature. The whole text is reversed
// and every run of non-Arabic characters reversed back so that it reads left
// to right.
std::u16string shape_arabic_text(const std::u16string& text);

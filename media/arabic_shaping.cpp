/*
 * Puts Arabic text into display order in two passes. The first swaps letters for presentation
 * forms and notes in `copied`, one entry per output unit, whether the unit came from outside the
 * Arabic range. The second reverses both sequences together and then turns each copied run back.
 */
#include "media/arabic_shaping.h"

#include <algorithm>
#include <vector>

namespace {

const char16_t k_forms[][4] = {
#include "media/arabic_forms_table.inc"
};
constexpr char16_t k_first = 0x0621, k_last = 0x064A;
static_assert(sizeof k_forms / sizeof k_forms[0] == k_last - k_first + 1, "one row per letter");

constexpr char16_t k_lam = 0x0644;

// The lam-alef final ligature for the letter after a lam; 0 when it is no alef.
char16_t lam_alef(char16_t next) {
    switch (next) {
        case 0x0622: return 0xFEF6;
        case 0x0623: return 0xFEF8;
        case 0x0625: return 0xFEFA;
        case 0x0627: return 0xFEFC;
        default: return 0;
    }
}

// The range starts at the first letter, so the Arabic comma U+060C counts as outside and stays in
// the runs that read left to right.
bool is_arabic_block(char16_t c) { return c >= k_first && c <= 0x06FF; }

}  // namespace

std::u16string shape_arabic_text(const std::u16string& text) {
    std::u16string out;
    std::vector<bool> copied;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (!is_arabic_block(c)) {
            out.push_back(c);
            copied.push_back(true);
            continue;
        }
        if (c > k_last) {  // marks and digits of the block: no forms, kept as they are
            out.push_back(c);
            copied.push_back(false);
            continue;
        }
        // A lam at the very end has no next letter and takes its plain form. A ligature uses up
        // two input letters but adds one unit, matched by the single `copied` entry below.
        const char16_t ligature = c == k_lam && i + 1 < text.size() ? lam_alef(text[i + 1]) : 0;
        if (ligature) {
            out.push_back(ligature);
            ++i;
        } else {
            out.push_back(k_forms[c - k_first][2]);
        }
        copied.push_back(false);
    }
    std::reverse(out.begin(), out.end());
    std::reverse(copied.begin(), copied.end());
    // Two letters X Y followed by "12" are now 2 1 Y X; turning the copied run back gives 1 2 Y X.
    for (size_t i = 0; i < out.size();) {
        if (!copied[i]) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < out.size() && copied[j]) ++j;
        std::reverse(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(j));
        i = j;
    }
    return out;
}

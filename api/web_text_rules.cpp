/*
 * Tests a text's length in bytes, then each byte for control codes.
 */
#include "api/web_text_rules.h"

bool web_text_acceptable(const std::string& text, size_t limit) {
    if (text.size() > limit) return false;
    // Reading the bytes as unsigned keeps UTF-8 bytes from 0x80 up from turning negative and
    // failing the 0x20 test.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

/*
 * Cuts a text in place: "a\r\nb\r\n\r\n" gives "a" and "b" and leaves "\r\n" behind.
 */
#include "net/split_string.h"

#include <cstring>

void split_string(std::vector<std::string>& pieces, std::string& text, const char* separator) {
    size_t width = strlen(separator);
    if (width == 0) return;
    for (;;) {
        size_t at = text.find(separator);
        if (at == std::string::npos || at == 0) return;
        pieces.push_back(text.substr(0, at));
        text.erase(0, at + width);
    }
}

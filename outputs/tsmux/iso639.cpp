/*
 * Finds a language by its code, ignoring case, with linear scans of a compiled-in table; results
 * point into that table and must not be freed.
 */
#include "outputs/tsmux/iso639.h"

#include <strings.h>

#include <cstring>

namespace {

const iso639_language k_languages[] = {
#include "outputs/tsmux/iso639_table.inc"
};

}  // namespace

const iso639_language* find_iso639(const char* code) {
    if (!code) return nullptr;
    const size_t n = strlen(code);
    if (n == 2) {
        for (const iso639_language& l : k_languages)
            if (strcasecmp(l.code1, code) == 0) return &l;
    } else if (n == 3) {
        // A 639-2/T match in any row wins over a 639-2/B match in an earlier one.
        for (const iso639_language& l : k_languages)
            if (strcasecmp(l.code2t, code) == 0) return &l;
        for (const iso639_language& l : k_languages)
            if (strcasecmp(l.code2b, code) == 0) return &l;
    }
    return nullptr;
}

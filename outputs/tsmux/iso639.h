// ISO 639 languages (generated from Debian's iso-codes, tools/gen-iso639).
#pragma once

struct iso639_language {
    const char* name;  // English
    const char* code1;  // 639-1, "" when none
    const char* code2t;
    const char* code2b;
};

// A 2-letter code as 639-1, a 3-letter one as 639-2/T then 639-2/B; null
// when unknown.
const iso639_language* find_iso639(const char* code);

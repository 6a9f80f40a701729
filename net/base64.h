// Base64 (RFC 4648, standard alphabet) with lenient decoding: characters
// outside the alphabet and misplaced padding decode as zero bits.
#pragma once
#include <cstdint>

void base64_init_decode_table();
// Decodes whole groups of four characters (a final shorter group is
// ignored); with `trim`, trailing zero bytes are removed. The caller
// releases the result with delete[].
uint8_t* base64_decode(const char* text, uint32_t& length, int trim);
// NUL-terminated text released with delete[]; null for a null input.
char* base64_encode(const uint8_t* bytes, uint32_t length);

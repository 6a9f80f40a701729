/*
 * Converts between bytes and Base64 text. The encoder indexes the alphabet directly, while the
 * decoder uses a reverse table built from it once, on first use. Both return arrays from new[]
 * that the caller must release.
 */
#include "net/base64.h"

#include <string.h>

#include <mutex>
#include <vector>

namespace {
uint8_t decode_table[256];
std::once_flag table_once;
const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

void base64_init_decode_table() {
    std::call_once(table_once, [] {
        // Real values run from 0 to 63, so 128 can mark characters outside the alphabet; the
        // decoder turns it into zero bits.
        memset(decode_table, 128, sizeof decode_table);
        for (int i = 0; i < 64; ++i) decode_table[static_cast<uint8_t>(alphabet[i])] = uint8_t(i);
        decode_table[static_cast<uint8_t>('=')] = 0;
    });
}

uint8_t* base64_decode(const char* text, uint32_t& length, int trim) {
    base64_init_decode_table();
    std::vector<uint8_t> out;
    size_t n = text ? strlen(text) : 0;
    for (size_t i = 0; i + 4 <= n; i += 4) {
        uint32_t v[4];
        for (int j = 0; j < 4; ++j) {
            uint8_t d = decode_table[static_cast<uint8_t>(text[i + j])];
            v[j] = d == 128 ? 0 : d;
        }
        out.push_back(uint8_t(v[0] << 2 | v[1] >> 4));
        out.push_back(uint8_t(v[1] << 4 | v[2] >> 2));
        out.push_back(uint8_t(v[2] << 6 | v[3]));
    }
    // Padding decodes to zero bytes: "QQ==" gives 0x41, 0, 0 and is trimmed to one byte.
    if (trim)
        while (!out.empty() && out.back() == 0) out.pop_back();
    length = static_cast<uint32_t>(out.size());
    // An empty result still gets one byte, left unset; length 0 tells the caller not to read it.
    uint8_t* result = new uint8_t[out.size() ? out.size() : 1];
    if (!out.empty()) memcpy(result, out.data(), out.size());
    return result;
}

char* base64_encode(const uint8_t* bytes, uint32_t length) {
    if (!bytes) return nullptr;
    // Rounds up to whole groups: 4 bytes make 2 groups, so 8 characters and the NUL.
    size_t groups = (static_cast<size_t>(length) + 2) / 3;
    char* out = new char[groups * 4 + 1];
    size_t o = 0;
    for (uint32_t i = 0; i < length; i += 3) {
        uint32_t v = uint32_t(bytes[i]) << 16;
        if (i + 1 < length) v |= uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < length) v |= bytes[i + 2];
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = i + 1 < length ? alphabet[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < length ? alphabet[v & 63] : '=';
    }
    out[o] = 0;
    return out;
}

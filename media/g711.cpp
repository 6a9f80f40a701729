/*
 * Converts 16-bit PCM to and from G.711 by table lookup. g711_init must run before the encode
 * functions and g711_decode_alaw, whose tables are all zero until then. It derives the encode
 * tables from the two single-code decoders, which need no setup.
 */
#include "media/g711.h"

namespace {

constexpr int table_size = 16384;
constexpr int zero_index = 8192;

uint8_t alaw_table[table_size];
uint8_t ulaw_table[table_size];
int16_t alaw_decode_table[256];

void encode_with(const uint8_t* table, const int16_t* samples, int byte_length, uint8_t* out) {
    const int n = byte_length / 2;
    // Drops the low two bits: -32768 maps to index 0, 0 to 8192 and 32767 to 16383.
    for (int i = 0; i < n; ++i) out[i] = table[(samples[i] + 32768) >> 2];
}

}  // namespace

int16_t g711_alaw_to_linear(uint8_t code) {
    // Undoes A-law's inversion of alternate bits: 0xD5 becomes 0x80, which is segment 0, positive,
    // and decodes to 8.
    const int a = code ^ 0x55;
    int t = (a & 0x0f) << 4;
    const int segment = (a & 0x70) >> 4;
    if (segment == 0) {
        t += 8;
    } else {
        t += 0x108;
        t <<= segment - 1;
    }
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

int16_t g711_ulaw_to_linear(uint8_t code) {
    const int u = ~code & 0xff;
    // Code 0x00 gives u = 0xff and t = 252, shifted by 7 to 32256, so the result is 132 - 32256 =
    // -32124.
    int t = ((u & 0x0f) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return static_cast<int16_t>((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

void g711_build_table(uint8_t* table, int16_t (*decoder)(uint8_t), uint8_t mask) {
    int j = 0;
    for (int i = 0; i < 127; ++i) {
        // In the A-law table, codes 0 and 1 decode to 8 and 24, so v = 36 >> 3 = 4 and entries 0
        // to 3 above zero_index, samples 0 to 15, get the first code.
        const uint8_t code = static_cast<uint8_t>(i ^ mask);
        // Decision level between this code and the next, in table units.
        const int v = (decoder(static_cast<uint8_t>(i ^ mask)) + decoder(static_cast<uint8_t>((i + 1) ^ mask)) + 4) >> 3;
        for (; j < v && j < zero_index; ++j) {
            table[zero_index + j] = code;
            // Subtracting 128 flips the sign bit, mirroring the code to the negative side; j = 0
            // has no mirror.
            if (j > 0) table[zero_index - j] = static_cast<uint8_t>(code - 128);
        }
    }
    const uint8_t last = static_cast<uint8_t>(127 ^ mask);
    for (; j < zero_index; ++j) {
        table[zero_index + j] = last;
        if (j > 0) table[zero_index - j] = static_cast<uint8_t>(last - 128);
    }
    // The mirroring stops at index 1 (j = 8191), so the lowest entry copies its neighbour.
    table[0] = table[1];
}

void g711_init() {
    g711_build_table(alaw_table, g711_alaw_to_linear, 0xD5);
    g711_build_table(ulaw_table, g711_ulaw_to_linear, 0xFF);
    for (int c = 0; c < 256; ++c) alaw_decode_table[c] = g711_alaw_to_linear(static_cast<uint8_t>(c));
}

void g711_encode_alaw(const int16_t* samples, int byte_length, uint8_t* out) {
    encode_with(alaw_table, samples, byte_length, out);
}

void g711_encode_ulaw(const int16_t* samples, int byte_length, uint8_t* out) {
    encode_with(ulaw_table, samples, byte_length, out);
}

void g711_decode_alaw(const uint8_t* codes, int count, int16_t* out) {
    for (int i = 0; i < count; ++i) out[i] = alaw_decode_table[codes[i]];
}

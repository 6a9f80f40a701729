// ITU-T G.711 A-law and µ-law coding of signed 16-bit PCM by table look-up.
// g711_init builds the tables once at start-up; they are read-only after.
#pragma once
#include <cstdint>

void g711_init();

// byte_length / 2 samples in, as many code bytes out:
// out[i] = table[(samples[i] + 32768) / 4].
void g711_encode_alaw(const int16_t* samples, int byte_length, uint8_t* out);
void g711_encode_ulaw(const int16_t* samples, int byte_length, uint8_t* out);

// The standard expanders.
int16_t g711_alaw_to_linear(uint8_t code);
int16_t g711_ulaw_to_linear(uint8_t code);

// A-law codes to 16-bit samples through the decode table.
void g711_decode_alaw(const uint8_t* codes, int count, int16_t* out);

// Fills a 16384-entry encode table from an expander: each entry holds the
// code whose decision interval contains the samples of that index.
// mask is 0xD5 for A-law, 0xFF for µ-law.
void g711_build_table(uint8_t* table, int16_t (*decoder)(uint8_t), uint8_t mask);

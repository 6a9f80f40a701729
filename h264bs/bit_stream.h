// The cursor every parse, emit and dump of the H.264 library works on, the
// Exp-Golomb and fixed-length codes, and the dump line format.
#pragma once
#include <stdio.h>

#include <cstddef>
#include <cstdint>

// Where dump lines go; null means standard output. Read anew for every line.
extern FILE* h264_debug_stream;

// A cursor over a byte range owned by the caller. It keeps a byte index
// rather than a pointer, so it never forms an address outside the range even
// after reading or writing past its end (such reads give 0, such writes store
// nothing). Refused values set `error`; the NAL unit operations report it.
struct bit_stream {
    uint8_t* start = nullptr;
    size_t size = 0;
    size_t index = 0;
    int32_t bits_left = 8;
    bool error = false;

    bit_stream() = default;
    bit_stream(uint8_t* buf, size_t n) : start(buf), size(n) {}

    bool at_end() const { return index >= size; }
    bool overrun() const { return index > size; }
    long position() const { return static_cast<long>(index); }
    bool byte_aligned() const { return bits_left == 8; }

    uint32_t read_u1();
    uint32_t read_u(int n);
    uint32_t read_ue();
    int32_t read_se();
    void write_u1(uint32_t v);
    void write_u(int n, uint32_t v);
    void write_ue(uint32_t v);
    void write_se(int32_t v);
    // The next n bits (n <= 32) without moving the cursor.
    uint32_t peek_u(int n) const;

private:
    void advance();
};

int more_rbsp_data(const bit_stream* b);
struct h264_context;
int more_rbsp_trailing_data(const h264_context* h, const bit_stream* b);
int intlog2(int32_t x);
int is_slice_type(int slice_type, int cmp_type);
int32_t read_ff_coded_number(bit_stream* b);
void write_ff_coded_number(bit_stream* b, int32_t n);
void dump_bytes(const void* bytes, int count);

// Number of significant bits of n (entry 0 is 1); serves the ue(v) writers.
extern const int32_t h264_bit_length[256];
int32_t bit_length32(uint32_t w);

// Dump line pieces: the position prefix before an element is read and the
// label line after it. `out` null means h264_debug_stream.
void dump_prefix(const bit_stream* b, FILE* out = nullptr);
void dump_label(const char* label_format, int32_t value, FILE* out = nullptr);
FILE* h264_dump_out();

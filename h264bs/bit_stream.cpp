/*
 * Reads and writes H.264 bit fields, most significant bit first, and prints debugging text. The
 * position is a byte index plus bits_left, which between calls runs from 8 for an untouched byte
 * down to 1. The wider reads and writes are built on read_u1 and write_u1: past the end a read
 * gives 0 and a write is dropped, yet the position moves on and `error` is not set. write_ue and
 * intlog2 take bit lengths from the table at the end.
 */
#include "h264bs/bit_stream.h"

FILE* h264_debug_stream = nullptr;

FILE* h264_dump_out() {
    FILE* f = h264_debug_stream;
    return f ? f : stdout;
}

void bit_stream::advance() {
    if (bits_left == 0) {
        ++index;
        bits_left = 8;
    }
}

uint32_t bit_stream::read_u1() {
    --bits_left;
    uint32_t bit = 0;
    if (index < size) bit = (start[index] >> bits_left) & 1u;
    advance();
    return bit;
}

uint32_t bit_stream::read_u(int n) {
    if (n > 32) {
        error = true;
        return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | read_u1();
    return v;
}

// Works on a copy that shares the buffer; an `error` from n above 32 stays in the copy.
uint32_t bit_stream::peek_u(int n) const {
    bit_stream copy = *this;
    return copy.read_u(n);
}

// Counts the zeros before the first 1, then reads as many more bits: 00101 has two zeros, so 3
// plus the suffix 01 gives 4.
uint32_t bit_stream::read_ue() {
    int zeros = 0;
    uint32_t bit = read_u1();
    while (bit == 0 && zeros < 32 && index < size) {
        ++zeros;
        bit = read_u1();
    }
    if (zeros == 0) return 0;
    // A 32-bit shift by 32 is undefined, hence the constant.
    const uint32_t prefix = zeros == 32 ? 0xFFFFFFFFu : ((1u << zeros) - 1u);
    return prefix + read_u(zeros);
}

int32_t bit_stream::read_se() {
    // The code number is unsigned: taken as a signed number, code numbers from
    // 2^31 on would give values of the wrong sign and size.
    const uint64_t k = read_ue();
    if (k == 0xFFFFFFFFull) {
        // +2^31 has no signed 32-bit form.
        error = true;
        return 0;
    }
    // Odd codes are positive, even ones zero or negative: 1, 2, 3, 4 give 1, -1, 2, -2.
    return k % 2 ? static_cast<int32_t>((k + 1) / 2) : static_cast<int32_t>(-static_cast<int64_t>(k / 2));
}

void bit_stream::write_u1(uint32_t v) {
    --bits_left;
    if (index < size) {
        const uint8_t mask = static_cast<uint8_t>(1u << bits_left);
        start[index] = static_cast<uint8_t>((start[index] & ~mask) | ((v & 1u) << bits_left));
    }
    advance();
}

void bit_stream::write_u(int n, uint32_t v) {
    if (n > 32) {
        error = true;
        return;
    }
    for (int i = n - 1; i >= 0; --i) write_u1((v >> i) & 1u);
}

// The highest non-zero byte goes to the table: 0x1234 looks up 0x12, gets 5 and adds 8, which
// makes 13 bits. Zero counts as one bit.
int32_t bit_length32(uint32_t w) {
    if (w > 0xFFFFFF) return h264_bit_length[w >> 24] + 24;
    if (w > 0xFFFF) return h264_bit_length[w >> 16] + 16;
    if (w > 0xFF) return h264_bit_length[w >> 8] + 8;
    return h264_bit_length[w];
}

void bit_stream::write_ue(uint32_t v) {
    if (v == 0) {
        write_u1(1);
        return;
    }
    if (v == 0xFFFFFFFFu) {
        // v + 1 needs 33 bits: 32 zeros, then 1 and 32 zeros.
        write_u(32, 0);
        write_u1(1);
        write_u(32, 0);
        return;
    }
    // Cannot wrap, as the largest value was handled above. For 4, w is 101: two zeros go out, then
    // three bits.
    const uint32_t w = v + 1;
    const int len = bit_length32(w);
    write_u(len - 1, 0);
    write_u(len, w);
}

void bit_stream::write_se(int32_t v) {
    if (v <= 0) {
        const int64_t code = -2 * static_cast<int64_t>(v);
        // True for -2^31 alone, whose code would be 2^32; nothing is written then.
        if (code > 0xFFFFFFFFLL) {
            error = true;
            return;
        }
        write_ue(static_cast<uint32_t>(code));
    } else {
        write_ue(static_cast<uint32_t>(2 * static_cast<int64_t>(v) - 1));
    }
}

int more_rbsp_data(const bit_stream* b) {
    if (b->index >= b->size) return 0;
    bit_stream c = *b;
    if (c.read_u1() == 0) return 1;
    // The 1 just read is the stop bit only when nothing but zeros follows.
    size_t i = c.index;
    // Checks the rest of a half-read byte. In a last byte 0x90 with 5 bits left, the 1 is the stop
    // bit and the answer is 0; with 8 left, another 1 follows and the answer is 1.
    if (c.bits_left != 8) {
        if (c.start[c.index] & ((1u << c.bits_left) - 1u)) return 1;
        ++i;
    }
    for (; i < c.size; ++i)
        if (c.start[i] != 0) return 1;
    return 0;
}

int more_rbsp_trailing_data(const h264_context*, const bit_stream* b) { return b->index < b->size ? 1 : 0; }

int intlog2(int32_t x) {
    if (x <= 0) return 0;
    const uint32_t u = static_cast<uint32_t>(x);
    const int bits = bit_length32(u);
    // Rounds up: 8 gives 3, 9 gives 4.
    return (u & (u - 1)) == 0 ? bits - 1 : bits;
}

int is_slice_type(int slice_type, int cmp_type) {
    if (slice_type > 4) slice_type -= 5;
    if (cmp_type > 4) cmp_type -= 5;
    return slice_type == cmp_type ? 1 : 0;
}

int32_t read_ff_coded_number(bit_stream* b) {
    int64_t sum = 0;
    for (;;) {
        const uint32_t byte = b->read_u(8);
        sum += byte;
        // FF FF 05 gives 515. Past the end a byte reads as 0, which ends the loop.
        if (byte != 0xFF) break;
    }
    return sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
}

void write_ff_coded_number(bit_stream* b, int32_t n) {
    if (n < 0) {
        b->error = true;
        return;
    }
    // A multiple of 255 needs a closing 0: 510 becomes FF FF 00.
    while (n >= 255) {
        b->write_u(8, 0xFF);
        n -= 255;
    }
    b->write_u(8, static_cast<uint32_t>(n));
}

void dump_bytes(const void* bytes, int count) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (int i = 0; i < count; ++i) {
        FILE* out = h264_dump_out();
        fprintf(out, "%02X ", p[i]);
        if ((i + 1) % 16 == 0) fprintf(out, "\n");
    }
    fprintf(h264_dump_out(), "\n");
}

void dump_prefix(const bit_stream* b, FILE* out) {
    fprintf(out ? out : h264_dump_out(), "%ld.%d: ", b->position(), b->bits_left);
}

// The format must take exactly one int.
void dump_label(const char* label_format, int32_t value, FILE* out) {
    fprintf(out ? out : h264_dump_out(), label_format, value);
}

#define L2(n) n, n
#define L4(n) L2(n), L2(n)
#define L8(n) L4(n), L4(n)
#define L16(n) L8(n), L8(n)
#define L32(n) L16(n), L16(n)
#define L64(n) L32(n), L32(n)
#define L128(n) L64(n), L64(n)
// Entry i is the bit length of i, except that 0 counts as 1; the doubling runs add up to 256
// entries.
const int32_t h264_bit_length[256] = {1, 1, L2(2), L4(3), L8(4), L16(5), L32(6), L64(7), L128(8)};

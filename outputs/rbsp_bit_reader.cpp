/*
 * Copies the payload without its emulation prevention bytes, then reads bits from that copy;
 * callers check overrun() afterwards, since a zero may also mean missing data.
 */
#include "outputs/rbsp_bit_reader.h"

rbsp_bit_reader::rbsp_bit_reader(const uint8_t* payload, size_t length) {
    rbsp_.reserve(length);
    int zeros = 0;
    for (size_t i = 0; i < length; ++i) {
        // The zero count restarts after a removed byte, so 00 00 03 00 00 03 becomes 00 00 00 00.
        if (zeros >= 2 && payload[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = payload[i] == 0 ? zeros + 1 : 0;
        rbsp_.push_back(payload[i]);
    }
}

uint32_t rbsp_bit_reader::bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        uint32_t b = 0;
        if (bit_ < rbsp_.size() * 8)
            b = (rbsp_[bit_ >> 3] >> (7 - (bit_ & 7))) & 1;
        else
            overrun_ = true;
        ++bit_;
        v = (v << 1) | b;
    }
    return v;
}

void rbsp_bit_reader::skip(size_t n) {
    bit_ += n;
    if (bit_ > rbsp_.size() * 8) overrun_ = true;
}

uint32_t rbsp_bit_reader::ue() {
    int zeros = 0;
    while (bits(1) == 0) {
        if (overrun_ || ++zeros > 31) {
            overrun_ = true;
            return 0;
        }
    }
    if (zeros == 0) return 0;
    // For 00101 there are two zeros, so the result is 3 plus the next two bits (01), which is 4.
    return ((1u << zeros) - 1) + bits(zeros);
}

// Reads the fields of a NAL unit's payload: the emulation prevention bytes
// (the 03 of 00 00 03) are removed first, then bits are read MSB first.
// Reading past the end sets a flag and yields zeros.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class rbsp_bit_reader {
public:
    rbsp_bit_reader(const uint8_t* payload, size_t length);

    uint32_t bits(int n);  // n <= 32
    void skip(size_t n);
    // Exp-Golomb ue(v); codes longer than 32 bits count as overrun.
    uint32_t ue();
    bool overrun() const { return overrun_; }

private:
    std::vector<uint8_t> rbsp_;
    size_t bit_ = 0;
    bool overrun_ = false;
};

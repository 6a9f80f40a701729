// A bit writer of the tests, kept apart from the library's, that builds
// hand-made NAL units: RBSP bits, trailing bits, emulation prevention.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class test_bits {
public:
    test_bits& u(int n, uint64_t v) {
        for (int i = n - 1; i >= 0; --i) bits_.push_back(((v >> i) & 1) != 0);
        return *this;
    }
    test_bits& ue(uint64_t v) {
        const uint64_t w = v + 1;
        int len = 0;
        while ((w >> len) > 1) ++len;
        u(len, 0);
        return u(len + 1, w);
    }
    test_bits& se(int64_t v) { return ue(v <= 0 ? static_cast<uint64_t>(-2 * v) : static_cast<uint64_t>(2 * v - 1)); }
    // Bits given as text, e.g. "0110".
    test_bits& bits(const std::string& s) {
        for (char c : s) bits_.push_back(c == '1');
        return *this;
    }
    test_bits& trailing() {
        bits_.push_back(true);
        while (bits_.size() % 8) bits_.push_back(false);
        return *this;
    }
    // The same writers that also note the dump line a reader should print
    // for the element: "byte.bits_left: label: value ".
    test_bits& f(int n, uint64_t v, const std::string& label) {
        note(label, static_cast<int32_t>(static_cast<uint32_t>(v)));
        return u(n, v);
    }
    // `shown` is the value a reader keeps when it differs from the one
    // written (a 16-bit field keeps the low 16 bits).
    test_bits& fue(uint64_t v, const std::string& label, int64_t shown = -1) {
        note(label, static_cast<int32_t>(static_cast<uint32_t>(shown >= 0 ? static_cast<uint64_t>(shown) : v)));
        return ue(v);
    }
    test_bits& fse(int64_t v, const std::string& label) {
        note(label, static_cast<int32_t>(v));
        return se(v);
    }
    const std::vector<std::string>& lines() const { return lines_; }

    size_t size() const { return bits_.size(); }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out((bits_.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits_.size(); ++i)
            if (bits_[i]) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        return out;
    }
    // The RBSP with emulation-prevention bytes inserted (no start code).
    std::vector<uint8_t> nal() const {
        std::vector<uint8_t> out;
        int zeros = 0;
        for (uint8_t c : bytes()) {
            if (zeros >= 2 && c <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(c);
            zeros = c == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    void note(const std::string& label, int32_t value) {
        lines_.push_back(std::to_string(bits_.size() / 8) + "." + std::to_string(8 - bits_.size() % 8) + ": " + label +
                         ": " + std::to_string(value) + " ");
    }
    std::vector<bool> bits_;
    std::vector<std::string> lines_;
};

// One NAL unit header byte, with its dump lines.
inline test_bits labelled_header(int ref_idc, int type) {
    test_bits b;
    b.f(1, 0, "forbidden_zero_bit").f(2, ref_idc, "nal->nal_ref_idc").f(5, type, "nal->nal_unit_type");
    return b;
}

// One NAL unit header byte.
inline test_bits nal_header(int ref_idc, int type) {
    test_bits b;
    b.u(1, 0).u(2, ref_idc).u(5, type);
    return b;
}

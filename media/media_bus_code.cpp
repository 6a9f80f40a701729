/*
 * Translates picture FourCCs to media-bus names through one switch, with XV20 sharing the
 * fallback.
 */
#include "media/media_bus_code.h"

namespace {

// The first character goes in the low byte: 'N','V','1','2' gives 0x3231564E. Casting through
// uint8_t keeps a negative char from sign-extending over the other bytes.
constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

}  // namespace

const char* media_bus_code_name(uint32_t code) {
    switch (code) {
        case fourcc('Y', '8', '0', '0'): return "Y8_1X8";
        case fourcc('X', 'V', '1', '0'): return "Y10_1X10";
        case fourcc('N', 'V', '1', '2'): return "VYYUYY8_1X24";
        case fourcc('X', 'V', '1', '5'): return "VYYUYY10_4X20";
        case fourcc('N', 'V', '1', '6'): return "UYVY8_1X16";
        case fourcc('X', 'V', '2', '0'):
        default: return "UYVY10_1X20";
    }
}

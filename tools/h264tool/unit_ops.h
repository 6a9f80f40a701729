// What h264tool does with one NAL unit (header byte first, no start code).
#pragma once
#include <cstdint>

struct h264_context;

// Prints the unit; the NAL unit operation's result.
int dump_unit(h264_context* h, const uint8_t* unit, int size);
// Parses the unit and emits it into `out`: the bytes written (a leading 0x00,
// then the unit), or -1 when it does not parse or emit.
int roundtrip_unit(h264_context* h, const uint8_t* unit, int size, uint8_t* out, int out_size);

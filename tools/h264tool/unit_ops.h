// What h264tool does with the NAL units of a file (a unit: header byte first,
// no start code).
#pragma once
#include <cstdint>

struct h264_context;

// Prints the unit; the NAL unit operation's result.
int dump_unit(h264_context* h, const uint8_t* unit, int size);
// Parses the unit and emits it into `out`: the bytes written (a leading 0x00,
// then the unit), or -1 when it does not parse or emit.
int roundtrip_unit(h264_context* h, const uint8_t* unit, int size, uint8_t* out, int out_size);

// The next NAL unit of Annex B bytes at or after `pos`: its bytes are
// [*start, *end), the next search begins at *end. An empty unit (two start
// codes side by side) is a unit too; false only when no start code follows.
bool next_unit(const uint8_t* data, int size, int pos, int* start, int* end);

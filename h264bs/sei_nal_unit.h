// The SEI NAL unit (type 6) around the SEI module.
//
// Parse: the NAL header; then, while more_rbsp_data, one message each:
// payloadType and payloadSize (0xFF-run numbers), the payload read by
// parse_sei_payload on a cursor that ends at the payload's end (same start,
// so dump positions stay those of the unit), reading continued at the
// payload's start plus payloadSize; after the last message parse_sei_end_bits
// once (it consumes the RBSP trailing bits). A payloadSize beyond the bytes
// left refuses the unit. The messages replace the context's `seis` list.
// Dump: the header lines, then for each message "s->payloadType" and
// "s->payloadSize" (prefixed with the position of their first byte, on
// standard output as the module's other lines) and the payload's lines.
// Emit: each message of `seis` with its type and size (for type 24 the size
// of the written scalability information, padded with a 1 and zero bits to
// the byte), the payload, then the RBSP trailing bits.
// Results as the NAL unit operations: bytes consumed or written, or -1.
#pragma once
#include <cstdint>

struct h264_context;

int parse_sei_nal_unit(h264_context* h, const uint8_t* buf, int size);
int dump_sei_nal_unit(h264_context* h, const uint8_t* buf, int size);
int emit_sei_nal_unit(h264_context* h, uint8_t* buf, int size);

// The still picture a stream encodes while its input has no signal: the
// "ffmpeg" tool scales "nosignal.png" (in the working directory) to the
// encoding size as raw 8-bit planes, which are then repacked into the
// encoder's semi-planar or 10-bit packed layout; the capture device loads
// the file into its pool buffer row by row.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/config_records.h"

// The tool's raw layouts: 8-bit rows of exactly the width, chroma planes of
// (width + 1) / 2 samples a row.
constexpr uint32_t nosignal_i422 = 0x32323449;  // Y, U, V: chroma rows = height
constexpr uint32_t nosignal_i420 = 0x30323449;  // Y, U, V: chroma rows = (height + 1) / 2
constexpr uint32_t nosignal_gray = 0x59415247;  // Y alone

// Name of the still-picture file of a capture device path:
// "/dev/video0" gives "_dev_video0_nosig.yuv".
std::string nosignal_file_name(const std::string& path);

// Writes the raw picture file of capture device `device` in the stream's
// encoder format and size (the tool through the command seam, then the
// repacking). A failing tool prints "failed <command>".
void make_nosignal_file(const std::string& device, const stream_config& stream);

// Reads the tool's picture (`source`: one of the layouts above) from `path`,
// converts it to `fourcc` (NV16 from I422; XV20 from I422, XV15 from I420,
// XV10 from gray) and writes it back. NV12 and Y800 need nothing; another
// pair is left as it is.
void load_nosignal_yuv(const std::string& path, uint32_t source, uint32_t fourcc, int width, int height);

// Bytes of one row of the converted file: the 10-bit packed row of the pool
// for XV10, XV15 and XV20, else the width.
int nosignal_row_stride(uint32_t fourcc, int width);
// NV16 from I422 planes: the Y plane, then U and V interleaved sample by
// sample (U first), (width + 1) / 2 pairs a row. `out` holds
// width * height + 2 * ((width + 1) / 2) * height bytes.
void nv16_from_i422(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int height, uint8_t* out);

// Copies the converted file of `fourcc` at `path` into a pool buffer of that
// FourCC and size, row by row into the pool's pitch and plane offsets.
// Returns the bytes read from the file (-1 when it cannot be opened).
int load_nosignal_into_buffer(const std::string& path, uint32_t fourcc, int width, int height, uint8_t* buffer,
                              size_t size);

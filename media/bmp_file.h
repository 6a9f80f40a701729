// Logo bitmaps: uncompressed 24- or 32-bit BMP files stored bottom-up. The
// checks serve the OSD logo loader, the logo upload and the upgrade's PNG
// conversion; the row readers fill 4-byte (or 3-byte) pixels top row first.
#pragma once
#include <cstdint>
#include <string>

#include "core/buffer.h"

// Bytes of the file and information headers the readers use.
constexpr uint64_t k_bmp_header_size = 54;
// Files this large or larger are not read.
constexpr uint64_t k_bmp_file_limit = 0x500000;

// True for a usable bitmap: "BM", 24 or 32 bits a pixel, no compression, a
// bottom-up (non-negative) height and width; fills the outputs and prints
// "bitmap %d x %d". Data shorter than the 54 header bytes is refused.
bool check_bmp_header(const uint8_t* header, uint64_t size, int64_t& width, int64_t& height, int64_t& bits);
// check_bmp_header on the whole file at `path` (read_file_to_shared_buffer).
bool check_bmp(const std::string& path, int64_t& width, int64_t& height, int64_t& bits);

// The whole file, or an empty buffer when it cannot be read, is empty, is
// 5 MB or larger or comes short.
tuft::shared_buffer read_file_to_shared_buffer(const std::string& path);

// Row readers: 0, or -1 when the file cannot be opened or holds fewer than 54
// bytes. `width` and `height` are filled only when both are given. A null
// `pixels` reads only the header; otherwise `pixels` must hold `capacity`
// bytes and nothing is written beyond them (rows past it are skipped, bytes
// the file lacks are left as they were).
int bmp_rows_to_rgba(uint8_t* pixels, uint64_t capacity, int* width, int* height, const std::string& path);
int bmp_rows_copy32(uint8_t* pixels, uint64_t capacity, int* width, int* height, const std::string& path);
int bmp_rows_to_rgb(uint8_t* pixels, uint64_t capacity, int* width, int* height, const std::string& path);

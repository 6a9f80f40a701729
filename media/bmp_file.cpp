/*
 * Checks BMP headers and loads pixel rows or whole files into memory. The header check works on
 * bytes already in memory, and the path version feeds it a complete file. The three row readers
 * share one routine that differs only in bytes per pixel read and written; it reads the file
 * itself and does not run the header check, so bit depth and compression must be known to fit
 * beforehand. Rows arrive bottom first and are stored top first.
 */
#include "media/bmp_file.h"

#include <stdio.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Assembling values from single bytes makes the readers independent of the host's byte order and
// of alignment.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Names the input and output pixel sizes: 3 to 4 bytes with a filled fourth, 4 to 4, and 3 to 3.
// The copied bytes keep their file order.
enum class row_form { rgba_from24, copy32, rgb_from24 };

int read_rows(uint8_t* pixels, uint64_t capacity, int* width, int* height, const std::string& path, row_form form) {
    file_ptr f(fopen(path.c_str(), "rb"));
    if (!f) return -1;
    uint8_t header[k_bmp_header_size];
    if (fread(header, 1, sizeof header, f.get()) != sizeof header) return -1;
    int w = static_cast<int32_t>(le32(header + 18));
    int h = static_cast<int32_t>(le32(header + 22));
    if (width && height) {
        *width = w;
        *height = h;
    }
    // A caller can ask for the size first with null pixels, allocate, and call again. Dimensions
    // of zero or below also end here with 0 and write no pixels.
    if (!pixels || w <= 0 || h <= 0) return 0;
    const uint64_t in_pixel = form == row_form::copy32 ? 4 : 3;
    const uint64_t out_pixel = form == row_form::rgb_from24 ? 3 : 4;
    const uint64_t in_row = static_cast<uint64_t>(w) * in_pixel;
    // BMP pads rows to a multiple of 4 bytes: 5 pixels of 3 bytes make 15, so 1 byte of fill; 4
    // pixels make 12 and need none. Rows of 4-byte pixels are aligned already.
    const uint64_t fill = form == row_form::copy32 ? 0 : (4 - in_row % 4) % 4;
    const uint64_t out_row = static_cast<uint64_t>(w) * out_pixel;
    std::vector<uint8_t> row(in_row + fill);
    for (int k = 0; k < h; ++k) {
        size_t got = fread(row.data(), 1, row.size(), f.get());
        if (got == 0) break;  // the rest of the memory stays as it was
        uint64_t at = static_cast<uint64_t>(h - 1 - k) * out_row;
        // Skipping instead of stopping matters because the first rows read have the highest
        // offsets; later ones may still fit in the buffer.
        if (at + out_row > capacity) continue;
        uint8_t* dst = pixels + at;
        // After a short read just the complete pixels are copied, and the fill bytes are never
        // counted.
        uint64_t whole = std::min<uint64_t>(got, in_row) / in_pixel;
        if (form == row_form::copy32) {
            memcpy(dst, row.data(), whole * 4);
            continue;
        }
        for (uint64_t c = 0; c < whole; ++c) {
            memcpy(dst + c * out_pixel, row.data() + c * 3, 3);
            if (out_pixel == 4) dst[c * 4 + 3] = 255;
        }
    }
    return 0;
}

}  // namespace

bool check_bmp_header(const uint8_t* header, uint64_t size, int64_t& width, int64_t& height, int64_t& bits) {
    // The letters "BM" read as a little-endian number give 0x4D42.
    if (!header || size < k_bmp_header_size || le16(header) != 0x4D42) {
        printf("not bitmap file");
        return false;
    }
    int b = le16(header + 28);
    if (b != 24 && b != 32) {
        printf("bitmap format(%d) not supported!\n", b);
        return false;
    }
    if (le32(header + 30) != 0) {
        printf("not support compressed bitmap file!");
        return false;
    }
    int32_t h = static_cast<int32_t>(le32(header + 22));
    // A negative height marks a bitmap stored top-down, which the row readers do not handle.
    if (h < 0) {
        printf("bmpInfo.bmiHeader.biHeight < 0");
        return false;
    }
    int32_t w = static_cast<int32_t>(le32(header + 18));
    if (w < 0) return false;
    // The outputs are set after the last check, so a refused header leaves them unchanged. A width
    // or height of 0 passes.
    width = w;
    height = h;
    bits = b;
    printf("bitmap %d x %d\n", w, h);
    return true;
}

bool check_bmp(const std::string& path, int64_t& width, int64_t& height, int64_t& bits) {
    tuft::shared_buffer file = read_file_to_shared_buffer(path);
    if (file.size() == 0) {
        printf("check_bmp fopen %s error\n", path.c_str());
        return false;
    }
    return check_bmp_header(file.data(), file.size(), width, height, bits);
}

tuft::shared_buffer read_file_to_shared_buffer(const std::string& path) {
    tuft::shared_buffer result;
    file_ptr f(fopen(path.c_str(), "rb"));
    if (!f) return result;
    if (fseeko(f.get(), 0, SEEK_END) != 0) return result;
    off_t size = ftello(f.get());
    if (size < 0 || static_cast<uint64_t>(size) >= k_bmp_file_limit) return result;
    if (fseeko(f.get(), 0, SEEK_SET) != 0) return result;
    tuft::buffer& b = *result.buf;
    b.reserve(static_cast<uint64_t>(size));
    // A capacity still below the file size means the reservation did not succeed, so reading would
    // overrun the memory.
    if (b.capacity < static_cast<uint64_t>(size)) return tuft::shared_buffer();
    size_t got = size ? fread(b.data, 1, static_cast<size_t>(size), f.get()) : 0;
    if (got < static_cast<size_t>(size)) return tuft::shared_buffer();
    // The length is set once all bytes have arrived, so a returned buffer never shows a partial
    // file.
    b.length = static_cast<uint64_t>(size);
    return result;
}

int bmp_rows_to_rgba(uint8_t* pixels, uint64_t capacity, int* width, int* height, const std::string& path) {
    return read_rows(pixels, capacity, width, height, path, row_form::rgba_from24);
}

int bmp_rows_copy32(uint8_t* pixels, uint64_t capacity, int* width, int* height, const std::string& path) {
    return read_rows(pixels, capacity, width, height, path, row_form::copy32);
}

int bmp_rows_to_rgb(uint8_t* pixels, uint64_t capacity, int* width, int* height, const std::string& path) {
    return read_rows(pixels, capacity, width, height, path, row_form::rgb_from24);
}

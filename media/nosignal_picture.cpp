/*
 * Makes a headerless raw picture file with an external tool and later copies it into a pool
 * buffer. make_nosignal_file runs the tool and, where the tool's layout is not the final one, has
 * load_nosignal_yuv repack the file in place. load_nosignal_into_buffer reads the result back.
 * Writer and reader both take their row sizes from converted_rows, and nothing in the file tells
 * its format, so both must be given the same FourCC and size.
 */
#include "media/nosignal_picture.h"

#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>

#include "media/encoder_settings.h"
#include "media/picture_layout.h"
#include "platform/command_runner.h"
#include "platform/vcu/al_types.h"

namespace {

struct tool_format {
    const char* pix_fmt;
    uint32_t source;  // the tool's layout when a conversion follows, else 0
};

// The 10-bit formats and NV16 start from a planar or gray 8-bit picture and need the second step.
// An unlisted FourCC gets yuv420p with source 0, so its file stays as the tool wrote it.
tool_format tool_format_for(uint32_t fourcc) {
    switch (fourcc) {
        case FOURCC_XV20: return {"yuv422p", nosignal_i422};
        case FOURCC_NV16: return {"yuv422p", nosignal_i422};
        case FOURCC_NV12: return {"nv12", 0};
        case FOURCC_XV15: return {"yuv420p", nosignal_i420};
        case FOURCC_Y800: return {"gray", 0};
        case FOURCC_XV10: return {"gray", nosignal_gray};
        default: return {"yuv420p", 0};
    }
}

// Rounds up, so an odd width keeps its last chroma sample: 5 gives 3.
int chroma_width(int width) { return (width + 1) / 2; }

// The trailing () zero-fills the array; nothrow turns a failed allocation into a null pointer,
// which callers have to test.
std::unique_ptr<uint8_t[]> zeroed(size_t n) { return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[n]()); }

// Packs `n` 8-bit samples into 10-bit words, three a word (first in bits
// 0-9), each sample times 4; the row is `stride` bytes, zero after the last
// word.
void pack_row(const uint8_t* samples, int n, uint8_t* row, int stride) {
    memset(row, 0, static_cast<size_t>(stride));
    int offset = 0;
    // A word is written only if four whole bytes are left in the row; samples beyond that are
    // dropped. With n = 4 the second word holds one sample and zeros.
    for (int i = 0; i < n && offset + 4 <= stride; i += 3, offset += 4) {
        uint32_t word = 0;
        // A sample of 255 becomes 1020, still below 1024, so neighbours never overlap. The three
        // fields fill bits 0-29 and the top two bits stay zero.
        for (int k = 0; k < 3 && i + k < n; ++k) word |= static_cast<uint32_t>(samples[i + k]) * 4u << (10 * k);
        // Storing byte by byte, low byte first, makes the file layout independent of the host's
        // byte order.
        row[offset] = static_cast<uint8_t>(word);
        row[offset + 1] = static_cast<uint8_t>(word >> 8);
        row[offset + 2] = static_cast<uint8_t>(word >> 16);
        row[offset + 3] = static_cast<uint8_t>(word >> 24);
    }
}

// Bytes the tool must have written. For I420 at 1920x1080: 2073600 luma plus 2 * 960 * 540 chroma,
// 3110400 in all.
size_t source_size(uint32_t source, int width, int height) {
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    const size_t cw = static_cast<size_t>(chroma_width(width));
    switch (source) {
        case nosignal_i422: return luma + 2 * cw * static_cast<size_t>(height);
        case nosignal_i420: return luma + 2 * cw * static_cast<size_t>((height + 1) / 2);
        case nosignal_gray: return luma;
        default: return 0;
    }
}

// The source layout each conversion takes.
uint32_t conversion_source(uint32_t fourcc) {
    switch (fourcc) {
        case FOURCC_NV16:
        case FOURCC_XV20: return nosignal_i422;
        case FOURCC_XV15: return nosignal_i420;
        case FOURCC_XV10: return nosignal_gray;
        default: return 0;
    }
}

// Rows of the converted file: luma bytes a row, chroma bytes a row, chroma rows.
struct file_rows {
    int luma_bytes = 0, chroma_bytes = 0, chroma_rows = 0;
};

// All zeros means a format without a known layout, which the reader recognises by luma_bytes being
// 0. For an odd width the 8-bit chroma row is one byte longer than the luma row, since it holds
// whole U/V pairs.
file_rows converted_rows(uint32_t fourcc, int width, int height) {
    const int cw2 = 2 * chroma_width(width);
    switch (fourcc) {
        case FOURCC_NV12: return {width, cw2, (height + 1) / 2};
        case FOURCC_Y800: return {width, 0, 0};
        case FOURCC_NV16: return {width, cw2, height};
        case FOURCC_XV20: {
            const int s = nosignal_row_stride(fourcc, width);
            return {s, s, height};
        }
        case FOURCC_XV15: {
            const int s = nosignal_row_stride(fourcc, width);
            return {s, s, (height + 1) / 2};
        }
        case FOURCC_XV10: return {nosignal_row_stride(fourcc, width), 0, 0};
        default: return {0, 0, 0};
    }
}

}  // namespace

// Replacing both kinds of separator leaves no directory part, so the file lands in the working
// directory.
std::string nosignal_file_name(const std::string& path) {
    std::string name = path;
    for (char& c : name)
        if (c == '\\' || c == '/') c = '_';
    return name + "_nosig.yuv";
}

int nosignal_row_stride(uint32_t fourcc, int width) {
    switch (fourcc) {
        case FOURCC_XV10:
        case FOURCC_XV15:
        // Only the pitch is used here, so a height of 1 is enough for the query.
        case FOURCC_XV20: return pool_picture_layout(fourcc, width, 1).luma_pitch;
        default: return width;
    }
}

void nv16_from_i422(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int height, uint8_t* out) {
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    memcpy(out, y, luma);
    uint8_t* uv = out + luma;
    // The planes have no row padding, so one run over all pairs covers every row.
    const size_t pairs = static_cast<size_t>(chroma_width(width)) * static_cast<size_t>(height);
    for (size_t i = 0; i < pairs; ++i) {
        uv[2 * i] = u[i];
        uv[2 * i + 1] = v[i];
    }
}

// Run this once per tool output. An NV16 file is exactly as long as its I422 source, so a second
// pass would accept it and scramble the chroma. The conversion happens in memory, and returns
// before the file is opened for writing leave it as it was.
void load_nosignal_yuv(const std::string& path, uint32_t source, uint32_t fourcc, int width, int height) {
    if (width <= 0 || height <= 0) return;
    if (fourcc == FOURCC_NV12 || fourcc == FOURCC_Y800) return;  // the tool wrote the final layout
    // A pair this code does not convert keeps what the tool wrote.
    if (conversion_source(fourcc) == 0 || conversion_source(fourcc) != source) return;
    const size_t need = source_size(source, width, height);
    auto in = zeroed(need);
    if (!in) {
        printf("error load yuv:%s\n", path.c_str());
        return;
    }
    // The "e" flag closes the descriptor on exec, so a child process does not inherit it.
    FILE* f = fopen(path.c_str(), "rbe");
    if (!f) {
        printf("error load yuv:%s\n", path.c_str());
        return;
    }
    const size_t got = fread(in.get(), 1, need, f);
    fclose(f);
    // Only a short file is refused; bytes after the expected size are ignored.
    if (got < need) {
        printf("error load yuv:%s, need:%d, real:%d\n", path.c_str(), static_cast<int>(need), static_cast<int>(got));
        return;
    }

    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    const int cw = chroma_width(width);
    const uint8_t* y = in.get();
    const uint8_t* u = y + luma;
    const int chroma_rows = source == nosignal_i420 ? (height + 1) / 2 : height;
    // V starts where U ends: for 1920x1080 I420 that is 960 * 540 = 518400 bytes after the start
    // of U.
    const uint8_t* v = u + static_cast<size_t>(cw) * static_cast<size_t>(chroma_rows);
    const file_rows rows = converted_rows(fourcc, width, height);
    const size_t out_size = static_cast<size_t>(rows.luma_bytes) * static_cast<size_t>(height) +
                            static_cast<size_t>(rows.chroma_bytes) * static_cast<size_t>(rows.chroma_rows);
    auto out = zeroed(out_size);
    if (!out) {
        printf("error write yuv:%s\n", path.c_str());
        return;
    }
    // NV16 stays 8-bit and needs only its chroma interleaved; the other formats reaching this
    // point are packed to 10 bits.
    if (fourcc == FOURCC_NV16) {
        nv16_from_i422(y, u, v, width, height, out.get());
    } else {
        // XV15 and XV20 use the same stride for luma and chroma rows; XV10 has no chroma rows, so
        // the chroma loop does nothing for it.
        const int stride = rows.luma_bytes;
        for (int r = 0; r < height; ++r)
            pack_row(y + static_cast<size_t>(r) * width, width, out.get() + static_cast<size_t>(r) * stride, stride);
        // Chroma rows: U0, V0, U1, V1, ... packed the same way.
        auto pairs = zeroed(static_cast<size_t>(2 * cw));
        if (!pairs) return;
        uint8_t* chroma = out.get() + static_cast<size_t>(stride) * height;
        for (int r = 0; r < rows.chroma_rows; ++r) {
            for (int i = 0; i < cw; ++i) {
                pairs[2 * i] = u[static_cast<size_t>(r) * cw + i];
                pairs[2 * i + 1] = v[static_cast<size_t>(r) * cw + i];
            }
            pack_row(pairs.get(), 2 * cw, chroma + static_cast<size_t>(r) * stride, stride);
        }
    }

    f = fopen(path.c_str(), "wbe");
    if (!f) {
        printf("error write yuv:%s\n", path.c_str());
        return;
    }
    const size_t written = fwrite(out.get(), 1, out_size, f);
    // fclose flushes buffered data, so a full disk may show up only here. A short fwrite is left
    // to the message below, which gives the counts.
    if (fclose(f) != 0 && written == out_size) {
        printf("error write yuv:%s\n", path.c_str());
        return;
    }
    if (written < out_size)
        printf("error write yuv:%s, need:%d, real:%d\n", path.c_str(), static_cast<int>(out_size),
               static_cast<int>(written));
}

void make_nosignal_file(const std::string& device, const stream_config& stream) {
    // The pool's format, which falls back to NV12 for a FourCC the codec
    // cannot code: the loader reads the file in that layout.
    const uint32_t fourcc = encoder_fourcc(stream);
    // The size is read once, so the tool and the repacking agree even if the setting changes in
    // between.
    const int width = static_cast<int>(stream.venc_width.load());
    const int height = static_cast<int>(stream.venc_height.load());
    const tool_format format = tool_format_for(fourcc);
    const std::string file = nosignal_file_name(device);
    const std::string command = "ffmpeg -loglevel quiet -y -i nosignal.png -pix_fmt " + std::string(format.pix_fmt) +
                                " -s " + std::to_string(width) + "x" + std::to_string(height) + " " + file;
    // After a failure the file may be one from an earlier run that is already converted, so it
    // must not be repacked.
    if (commands()->run(command) != 0) {
        printf("failed %s\n", command.c_str());
        return;
    }
    if (format.source) load_nosignal_yuv(file, format.source, fourcc, width, height);
}

// The result counts bytes read from the file, including any that did not fit a buffer row. It is 0
// when the row buffer cannot be allocated.
int load_nosignal_into_buffer(const std::string& path, uint32_t fourcc, int width, int height, uint8_t* buffer,
                              size_t size) {
    FILE* f = fopen(path.c_str(), "rbe");
    if (!f) return -1;
    const picture_layout layout = pool_picture_layout(fourcc, width, height);
    const file_rows rows = converted_rows(fourcc, width, height);
    int total = 0;
    if (rows.luma_bytes == 0) {
        // A format without a known file layout: the bytes as they come.
        total = static_cast<int>(fread(buffer, 1, size, f));
        fclose(f);
        return total;
    }
    // One row buffer serves both planes, so it takes the longer of the two rows.
    auto row = zeroed(static_cast<size_t>(rows.luma_bytes > rows.chroma_bytes ? rows.luma_bytes : rows.chroma_bytes));
    if (!row) {
        fclose(f);
        return 0;
    }
    // plane: file bytes a row, rows, pitch and offset in the buffer.
    const struct {
        int bytes, count, pitch, offset;
    } planes[2] = {{rows.luma_bytes, height, layout.luma_pitch, 0},
                   {rows.chroma_bytes, rows.chroma_rows, layout.chroma_pitch, layout.chroma_offset}};
    for (const auto& p : planes) {
        if (p.bytes <= 0 || p.pitch <= 0) continue;
        // File rows and buffer rows may differ in length: a 1920-byte row going into a 2048-byte
        // pitch copies 1920 bytes and leaves the other 128 untouched.
        const size_t copy = static_cast<size_t>(p.bytes < p.pitch ? p.bytes : p.pitch);
        for (int r = 0; r < p.count; ++r) {
            // The whole file row is read even when only part of it is copied, which keeps the next
            // read at the start of a row.
            const size_t got = fread(row.get(), 1, static_cast<size_t>(p.bytes), f);
            total += static_cast<int>(got);
            const size_t at = static_cast<size_t>(p.offset) + static_cast<size_t>(r) * static_cast<size_t>(p.pitch);
            // A short file: what there is of the row, then nothing more.
            const size_t take = got < copy ? got : copy;
            // A row that would run past the buffer is not copied, but reading goes on and its
            // bytes still count.
            if (at + take <= size) memcpy(buffer + at, row.get(), take);
            if (got < static_cast<size_t>(p.bytes)) {
                fclose(f);
                return total;
            }
        }
    }
    fclose(f);
    return total;
}

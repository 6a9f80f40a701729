// Moving test picture of the simulated capture nodes: 75% colour bars, a box
// that moves with every frame, the frame number as a row of 32 black/white
// blocks (most significant bit first) and a band at the bottom that flashes
// white on the first frame of every media second.
//
// The busy picture puts a detailed texture in place of the bars, panning
// back and forth, with a fresh grain on every line of every frame: like a
// camera picture it costs an encoder all the bits a constant bit rate gives
// it. The box, the counter and the band stay as they are.
//
// Layout: one buffer, luma lines of `pitch` bytes, then (semi-planar
// formats) interleaved chroma lines of the same pitch starting at
// pitch x (height rounded up to 8). 10-bit formats pack three samples into
// the low 30 bits of each little-endian 32-bit word.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/vcu/al_types.h"

struct test_pattern_frame {
    uint64_t number = 0;  // frame counter shown in the picture
    bool flash = false;   // the band is white
    int source = 0;       // 0 HDMI, 1 SDI: colour of the box
    bool busy = false;    // texture and grain instead of the bars
};

class test_pattern {
public:
    // False when the format is unknown or the buffer too small for it.
    bool configure(TFourCC fourcc, int width, int height, int pitch, size_t size);
    // Writes one frame into `dst` (at least size() bytes).
    void render(const test_pattern_frame& f, uint8_t* dst) const;
    size_t size() const { return size_; }
    size_t chroma_offset() const { return chroma_offset_; }

    // Geometry of the marks, for tests that read the pictures back.
    int box_x(uint64_t number) const;
    int box_y() const { return box_y_; }
    int box_size() const { return box_; }
    int counter_y() const { return counter_y_; }
    int counter_block() const { return block_; }
    int band_y() const { return band_y_; }

private:
    void build_base(uint8_t* dst, bool flash) const;
    void build_busy();
    void render_busy(uint64_t number, uint8_t* dst) const;
    void add_rows(uint8_t* dst, const uint8_t* src, uint64_t number, int first_row, int rows) const;
    void fill_luma(uint8_t* dst, int x0, int y0, int w, int h, uint16_t y) const;
    void fill_chroma(uint8_t* dst, int x0, int y0, int w, int h, uint16_t u, uint16_t v) const;

    TFourCC fourcc_ = 0;
    int width_ = 0, height_ = 0, pitch_ = 0;
    int depth_ = 8;
    AL_EChromaMode chroma_ = AL_CHROMA_4_2_0;
    size_t size_ = 0, chroma_offset_ = 0;
    int box_ = 0, box_y_ = 0, counter_y_ = 0, block_ = 0, band_y_ = 0;
    std::shared_ptr<uint8_t> base_[2];  // without / with the flash
    // Busy picture, made on first use: the texture is the picture's layout
    // with busy_margin_ more bytes a line and rows more, the grain a run of
    // small sample values that each line takes from a place of its own.
    std::shared_ptr<uint8_t> texture_, grain_;
    int texture_pitch_ = 0, texture_rows_ = 0;
    size_t texture_chroma_offset_ = 0, grain_size_ = 0;
};

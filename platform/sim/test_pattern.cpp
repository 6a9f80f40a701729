#include "platform/sim/test_pattern.h"

#include <cstring>

#include "platform/vcu/al_pixmap.h"

namespace {

struct yuv {
    uint16_t y, u, v;
};

// 75% bars in BT.709 limited range (8-bit values): white, yellow, cyan,
// green, magenta, red, blue.
const yuv k_bars[7] = {{180, 128, 128}, {168, 44, 136}, {145, 147, 44}, {133, 63, 52},
                       {63, 193, 204},  {51, 109, 212}, {28, 212, 120}};
const yuv k_black = {16, 128, 128};
const yuv k_white = {235, 128, 128};
const yuv k_box[2] = {{235, 128, 128}, {210, 16, 146}};  // HDMI white, SDI yellow

inline void set10(uint8_t* row, int i, uint16_t v) {
    uint32_t* w = reinterpret_cast<uint32_t*>(row) + i / 3;
    int shift = 10 * (i % 3);
    *w = (*w & ~(0x3ffu << shift)) | (static_cast<uint32_t>(v & 0x3ff) << shift);
}

int even(int v) { return v & ~1; }

}  // namespace

bool test_pattern::configure(TFourCC fourcc, int width, int height, int pitch, size_t size) {
    if (!AL_IsKnownFourCC(fourcc) || width < 16 || height < 16) return false;
    int depth = AL_GetBitDepth(fourcc);
    if (pitch < AL_GetRasterLineBytes(width, static_cast<uint8_t>(depth))) return false;
    size_t need = static_cast<size_t>(AL_GetPictureSize(fourcc, pitch, height));
    if (size < need) return false;
    if (fourcc == fourcc_ && width == width_ && height == height_ && pitch == pitch_ && size_ == need && base_[0])
        return true;
    fourcc_ = fourcc;
    width_ = width;
    height_ = height;
    pitch_ = pitch;
    depth_ = depth;
    chroma_ = AL_GetChromaMode(fourcc);
    size_ = need;
    chroma_offset_ = static_cast<size_t>(AL_GetPlaneSize(AL_PLANE_Y, pitch, height, chroma_));
    band_y_ = even(height - height / 8);
    box_ = even(height / 6 > 16 ? height / 6 : 16);
    box_y_ = even(height / 4);
    block_ = even(width / 40 > 4 ? width / 40 : 4);
    counter_y_ = even(band_y_ - 2 * block_);
    for (int flash = 0; flash < 2; ++flash) {
        std::shared_ptr<uint8_t> b(new uint8_t[size_], std::default_delete<uint8_t[]>());
        memset(b.get(), 0, size_);
        build_base(b.get(), flash != 0);
        base_[flash] = b;
    }
    return true;
}

void test_pattern::fill_luma(uint8_t* dst, int x0, int y0, int w, int h, uint16_t y) const {
    if (x0 < 0) w += x0, x0 = 0;
    if (x0 + w > width_) w = width_ - x0;
    if (y0 + h > height_) h = height_ - y0;
    if (w <= 0 || h <= 0) return;
    for (int r = y0; r < y0 + h; ++r) {
        uint8_t* row = dst + static_cast<size_t>(r) * pitch_;
        if (depth_ == 8) {
            memset(row + x0, y, static_cast<size_t>(w));
        } else {
            uint16_t v = static_cast<uint16_t>(y << 2);
            for (int i = x0; i < x0 + w; ++i) set10(row, i, v);
        }
    }
}

void test_pattern::fill_chroma(uint8_t* dst, int x0, int y0, int w, int h, uint16_t u, uint16_t v) const {
    if (chroma_ == AL_CHROMA_MONO) return;
    x0 = even(x0);
    if (x0 + w > width_) w = width_ - x0;
    if (y0 + h > height_) h = height_ - y0;
    if (w <= 0 || h <= 0) return;
    int r0 = chroma_ == AL_CHROMA_4_2_0 ? y0 / 2 : y0;
    int r1 = chroma_ == AL_CHROMA_4_2_0 ? (y0 + h + 1) / 2 : y0 + h;
    uint8_t* plane = dst + chroma_offset_;
    for (int r = r0; r < r1; ++r) {
        uint8_t* row = plane + static_cast<size_t>(r) * pitch_;
        for (int i = x0; i < x0 + w; i += 2) {
            if (depth_ == 8) {
                row[i] = static_cast<uint8_t>(u);
                row[i + 1] = static_cast<uint8_t>(v);
            } else {
                set10(row, i, static_cast<uint16_t>(u << 2));
                set10(row, i + 1, static_cast<uint16_t>(v << 2));
            }
        }
    }
}

void test_pattern::build_base(uint8_t* dst, bool flash) const {
    for (int k = 0; k < 7; ++k) {
        int x0 = even(width_ * k / 7), x1 = k == 6 ? width_ : even(width_ * (k + 1) / 7);
        fill_luma(dst, x0, 0, x1 - x0, band_y_, k_bars[k].y);
        fill_chroma(dst, x0, 0, x1 - x0, band_y_, k_bars[k].u, k_bars[k].v);
    }
    const yuv& band = flash ? k_white : k_black;
    fill_luma(dst, 0, band_y_, width_, height_ - band_y_, band.y);
    fill_chroma(dst, 0, band_y_, width_, height_ - band_y_, band.u, band.v);
}

int test_pattern::box_x(uint64_t number) const {
    int room = width_ - box_;
    if (room <= 2) return 0;
    return even(static_cast<int>((number * 8) % static_cast<uint64_t>(room)));
}

void test_pattern::render(const test_pattern_frame& f, uint8_t* dst) const {
    if (!base_[0]) return;
    memcpy(dst, base_[f.flash ? 1 : 0].get(), size_);
    const yuv& box = k_box[f.source == 1 ? 1 : 0];
    int x = box_x(f.number);
    fill_luma(dst, x, box_y_, box_, box_, box.y);
    fill_chroma(dst, x, box_y_, box_, box_, box.u, box.v);
    // Frame number: 32 blocks, the most significant bit first, on a black strip.
    fill_luma(dst, 0, counter_y_, 32 * block_, block_, k_black.y);
    fill_chroma(dst, 0, counter_y_, 32 * block_, block_, 128, 128);
    for (int bit = 0; bit < 32; ++bit)
        if ((f.number >> (31 - bit)) & 1) fill_luma(dst, bit * block_, counter_y_, block_, block_, k_white.y);
}

#include "platform/sim/test_pattern.h"

#include <cmath>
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

// Extra bytes a texture line has for the pan (a multiple of 4: whole 10-bit
// words, whole chroma pairs) and extra rows (even: whole 4:2:0 chroma rows).
constexpr int busy_margin = 512;
constexpr int busy_margin_rows = 64;
// Grain samples lie in 0..busy_grain - 1 (8-bit steps). The encoders'
// rate control settles near QP 36 on it at 0.13 bit a pixel (8000 kbit/s at
// 1080p30): below the 38 and 42 at which VBR and CBR stop, so the bit rate
// asked for is reached, as on a camera picture.
constexpr int busy_grain = 24;
// Places a grain line may start at, 4 bytes apart.
constexpr int busy_grain_places = 16384;

uint32_t mix(uint64_t v) {
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdULL;
    v ^= v >> 33;
    v *= 0xc4ceb9fe1a85ec53ULL;
    v ^= v >> 33;
    return static_cast<uint32_t>(v);
}

// Back and forth between 0 and top, one step a frame.
int triangle(uint64_t n, int top) {
    int pos = static_cast<int>(n % static_cast<uint64_t>(2 * top));
    return pos <= top ? pos : 2 * top - pos;
}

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
    build_busy();
    return true;
}

// Texture: two sine gratings across each other with fine random detail;
// chroma: slower gratings. Samples stay within 16..219 so that the grain
// added on top never carries out of a sample.
void test_pattern::build_busy() {
    texture_pitch_ = pitch_ + busy_margin;
    texture_rows_ = height_ + busy_margin_rows;
    texture_chroma_offset_ = static_cast<size_t>(texture_pitch_) * static_cast<size_t>(texture_rows_);
    int chroma_rows = chroma_ == AL_CHROMA_MONO ? 0 : chroma_ == AL_CHROMA_4_2_0 ? texture_rows_ / 2 : texture_rows_;
    size_t tsize = texture_chroma_offset_ + static_cast<size_t>(texture_pitch_) * static_cast<size_t>(chroma_rows);
    texture_.reset(new uint8_t[tsize], std::default_delete<uint8_t[]>());
    uint8_t* t = texture_.get();
    memset(t, 0, tsize);
    int8_t wave[256];
    for (int i = 0; i < 256; ++i) wave[i] = static_cast<int8_t>(std::lround(127.0 * std::sin(i * 2 * M_PI / 256)));
    // Samples a texture line holds: 3 per 4 bytes at 10 bits.
    int samples = depth_ == 8 ? texture_pitch_ : texture_pitch_ / 4 * 3;
    auto put = [&](uint8_t* row, int i, int v) {
        if (depth_ == 8) row[i] = static_cast<uint8_t>(v);
        else set10(row, i, static_cast<uint16_t>(v << 2));
    };
    for (int y = 0; y < texture_rows_; ++y) {
        uint8_t* row = t + static_cast<size_t>(y) * texture_pitch_;
        for (int x = 0; x < samples; ++x) {
            int v = 118 + wave[((x * 7 + y * 3) / 2) & 255] * 40 / 127 + wave[(x * 2 - y * 9) & 255] * 30 / 127 +
                    static_cast<int>(mix(static_cast<uint64_t>(y) << 32 | static_cast<uint32_t>(x)) % 41) - 20;
            put(row, x, v);
        }
    }
    for (int r = 0; r < chroma_rows; ++r) {
        uint8_t* row = t + texture_chroma_offset_ + static_cast<size_t>(r) * texture_pitch_;
        for (int x = 0; x + 1 < samples; x += 2) {
            put(row, x, 128 + wave[(x + 2 * r) & 255] * 24 / 127);
            put(row, x + 1, 128 + wave[(3 * x - r) & 255] * 24 / 127);
        }
    }
    grain_size_ = static_cast<size_t>(pitch_) + 4 * busy_grain_places;
    grain_.reset(new uint8_t[grain_size_], std::default_delete<uint8_t[]>());
    uint8_t* g = grain_.get();
    for (size_t i = 0; i + 4 <= grain_size_; i += 4) {
        uint32_t r = mix(i + 0x9e3779b97f4a7c15ULL);
        uint32_t word = 0;
        if (depth_ == 8) {
            for (int k = 0; k < 4; ++k) word |= ((r >> (8 * k)) % busy_grain) << (8 * k);
        } else {
            for (int k = 0; k < 3; ++k) word |= ((r >> (10 * k)) % (4 * busy_grain)) << (10 * k);
        }
        memcpy(g + i, &word, 4);
    }
}

// Rows of the picture from `src` (a texture plane at the pan's place) with
// each row's grain added. No sample carries into the next (bytes at 8 bits,
// 10-bit fields of packed words), so eight bytes are added at a time.
void test_pattern::add_rows(uint8_t* dst, const uint8_t* src, uint64_t number, int first_row, int rows) const {
    const uint8_t* grain = grain_.get();
    const size_t words = static_cast<size_t>(pitch_) / 8;
    for (int r = 0; r < rows; ++r) {
        uint8_t* out = dst + static_cast<size_t>(r) * pitch_;
        const uint8_t* in = src + static_cast<size_t>(r) * texture_pitch_;
        uint64_t key = number << 16 ^ static_cast<uint64_t>(first_row + r);
        const uint8_t* noise = grain + static_cast<size_t>(mix(key) % busy_grain_places) * 4;
        for (size_t i = 0; i < words; ++i) {
            uint64_t a, b;
            memcpy(&a, in + 8 * i, 8);
            memcpy(&b, noise + 8 * i, 8);
            a += b;
            memcpy(out + 8 * i, &a, 8);
        }
        for (size_t i = 8 * words; i < static_cast<size_t>(pitch_); ++i) out[i] = in[i];
    }
}

void test_pattern::render_busy(uint64_t number, uint8_t* dst) const {
    // The pan: 4 bytes sideways and one row down or up a frame.
    int dx = 4 * triangle(number, busy_margin / 4);
    int dy = even(triangle(number, busy_margin_rows));
    const uint8_t* t = texture_.get();
    add_rows(dst, t + static_cast<size_t>(dy) * texture_pitch_ + dx, number, 0, band_y_);
    if (chroma_ == AL_CHROMA_MONO) return;
    bool half = chroma_ == AL_CHROMA_4_2_0;
    const uint8_t* tc = t + texture_chroma_offset_ + static_cast<size_t>(half ? dy / 2 : dy) * texture_pitch_ + dx;
    add_rows(dst + chroma_offset_, tc, number, height_, half ? band_y_ / 2 : band_y_);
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
    if (f.busy) render_busy(f.number, dst);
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

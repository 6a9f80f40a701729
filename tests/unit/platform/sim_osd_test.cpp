// The simulated OSD planes: commands and snapshots through the device seam,
// and the blending of areas into captured pictures.
#include "platform/sim/sim_osd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/device_io.h"
#include "platform/vcu/al_pixmap.h"

namespace {

// BT.709 limited range from the standard's constants.
struct ref_ycc {
    // Kept as doubles on the 8-bit scale, so that rounding happens once, after scaling to the
    // depth of the picture under test.
    double y, cb, cr;
};
// Takes 8-bit components. The test colour 200, 30, 90 gives y 76.5, cb 137.2 and cr 200.3; any
// grey gives cb = cr = 128 because the colour differences are zero.
ref_ycc reference(int r, int g, int b) {
    const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
    const double y = (kr * r + kg * g + kb * b) / 255.0;
    // b - y can reach at most 1 - kb either way, so dividing by twice that brings cb into
    // -0.5..0.5; cr works the same with kr.
    const double cb = (b / 255.0 - y) / (2 * (1 - kb)), cr = (r / 255.0 - y) / (2 * (1 - kr));
    return {16 + 219 * y, 128 + 224 * cb, 128 + 224 * cr};
}

// A luma plane followed directly by an interleaved chroma plane of the same pitch. fill() and the
// readers share one sample packing, so they must change together.
struct picture {
    sim_picture_layout layout;
    std::vector<uint8_t> bytes;
    int depth = 8;
    picture(TFourCC fourcc, int width, int height) {
        layout.fourcc = fourcc;
        layout.width = width;
        layout.height = height;
        depth = AL_GetBitDepth(fourcc);
        layout.pitch = AL_GetRasterLineBytes(width, static_cast<uint8_t>(depth));
        layout.chroma_offset = static_cast<size_t>(layout.pitch) * height;
        // Twice the luma plane is enough for 4:2:2, whose chroma has as many rows as luma. 4:2:0
        // uses only half of the second part.
        bytes.resize(static_cast<size_t>(layout.pitch) * height * 2);
    }
    // Index i counts samples, not bytes. Above 8 bits, three 10-bit samples share a 32-bit word,
    // lowest bits first, with the top two bits unused: i = 7 is in word 2 (bytes 8 to 11), bits 10
    // to 19.
    int sample(size_t row_start, int i) const {
        if (depth == 8) return bytes[row_start + i];
        uint32_t w;
        memcpy(&w, &bytes[row_start + (i / 3) * 4], 4);
        return (w >> (10 * (i % 3))) & 0x3ff;
    }
    // Runs over the whole double-height buffer, so chroma rows beyond what the format uses are set
    // too. Bytes between the width and the pitch stay zero.
    void fill(int y, int c) {  // every luma sample y, every chroma sample c
        const int n = layout.width;
        for (int r = 0; r < layout.height * 2; ++r) {
            const int v = r < layout.height ? y : c;
            for (int i = 0; i < n; ++i) {
                const size_t at = static_cast<size_t>(r) * layout.pitch;
                if (depth == 8) {
                    bytes[at + i] = static_cast<uint8_t>(v);
                } else {
                    uint32_t w;
                    memcpy(&w, &bytes[at + (i / 3) * 4], 4);
                    // Clears one 10-bit field and keeps its two neighbours. v is not masked, so it
                    // must be below 1024 or it would spill into the next sample.
                    w = (w & ~(0x3ffu << (10 * (i % 3)))) | static_cast<uint32_t>(v) << (10 * (i % 3));
                    memcpy(&bytes[at + (i / 3) * 4], &w, 4);
                }
            }
        }
    }
    int luma(int x, int y) const { return sample(static_cast<size_t>(y) * layout.pitch, x); }
    // k picks Cb (0) or Cr (1) of the pair that x belongs to. In 4:2:0 two luma rows share a
    // chroma row, so (13, 5) reads row 2, sample 12 + k. Callers skip it for luma-only formats.
    int chroma(int x, int y, int k) const {
        const AL_EChromaMode m = AL_GetChromaMode(layout.fourcc);
        const int row = m == AL_CHROMA_4_2_0 ? y / 2 : y;
        return sample(layout.chroma_offset + static_cast<size_t>(row) * layout.pitch, (x & ~1) + k);
    }
};

TEST(SimOsd, BlendsAreasInEveryFormat) {
    // One 8 x 4 area of one colour at (6, 2) over a grey picture.
    const int r = 200, g = 30, b = 90;
    // The pixels start at byte 80, the offset given in the area below, and take 8 x 4 pixels of 4
    // bytes each, in the order R, G, B, alpha.
    std::vector<uint8_t> memory(80 + 8 * 4 * 4);
    struct form {
        TFourCC fourcc;
        bool chroma;
    };
    for (form f : {form{FOURCC_NV12, true}, form{FOURCC_NV16, true}, form{FOURCC_XV15, true},
                   form{FOURCC_XV20, true}, form{FOURCC_Y800, false}, form{FOURCC_XV10, false}}) {
        // Alpha 0 must leave the picture as it was, 255 with 255 must replace it, and the other
        // pairs must mix.
        for (int pixel_alpha : {0, 128, 255}) {
            for (int area_alpha : {255, 128}) {
                for (size_t i = 80; i < memory.size(); i += 4) {
                    memory[i] = r;
                    memory[i + 1] = g;
                    memory[i + 2] = b;
                    memory[i + 3] = static_cast<uint8_t>(pixel_alpha);
                }
                sim_osd_table t;
                t.width = 64;
                t.height = 16;
                t.committed = true;
                // In order: visible, alpha, x, y, width, bytes per row (8 x 4), height, total
                // bytes (32 x 4), and offset of the pixels.
                t.areas[1] = sim_osd_area{1, static_cast<uint8_t>(area_alpha), 6, 2, 8, 32, 4, 128, 80};
                picture p(f.fourcc, 64, 16);
                // A 10-bit code value is four times the 8-bit one: grey 100 becomes 400 and
                // neutral chroma 128 becomes 512.
                const int scale = p.depth == 8 ? 1 : 4;
                p.fill(100 * scale, 128 * scale);
                sim_osd_blend(t, memory.data(), memory.size(), p.layout, p.bytes.data());

                // Both alphas multiply, with integer division: 128 and 128 give 16384 / 255 = 64.
                const int a = pixel_alpha * area_alpha / 255;
                const ref_ycc want = reference(r, g, b);
                // Rounds the colour at the picture's depth before mixing. For 10-bit luma at a =
                // 64, 76.5 x 4 rounds to 306, and (400 x 191 + 306 x 64) / 255 is about 376.4. The
                // tolerance of 1 leaves room for the blender's own rounding.
                auto mixed = [&](double over, int under) {
                    const double o = std::round(over * scale);
                    return (under * (255 - a) + o * a) / 255.0;
                };
                const char* name = AL_FourCCName(f.fourcc);
                EXPECT_NEAR(p.luma(6, 2), mixed(want.y, 100 * scale), 1.0) << name << " a " << a;
                // The last column and row inside the area: 6 + 8 - 1 and 2 + 4 - 1.
                EXPECT_NEAR(p.luma(13, 5), mixed(want.y, 100 * scale), 1.0) << name;
                EXPECT_EQ(p.luma(5, 2), 100 * scale) << name;   // left of the area
                EXPECT_EQ(p.luma(14, 2), 100 * scale) << name;  // right of it
                EXPECT_EQ(p.luma(6, 6), 100 * scale) << name;   // below it
                if (f.chroma) {
                    EXPECT_NEAR(p.chroma(6, 2, 0), mixed(want.cb, 128 * scale), 1.0) << name;
                    EXPECT_NEAR(p.chroma(6, 2, 1), mixed(want.cr, 128 * scale), 1.0) << name;
                    EXPECT_EQ(p.chroma(16, 2, 0), 128 * scale) << name;
                }
            }
        }
    }
}

TEST(SimOsd, AreasAreClippedToPictureAndMemory) {
    // All bytes 255 make every pixel opaque white, which is luma 235 in limited range.
    std::vector<uint8_t> memory(80 + 40 * 4 * 4, 255);
    sim_osd_table t;
    t.committed = true;
    // Reaching past the right and bottom edges, and one whose pixels lie
    // past the memory: nothing written out of bounds (ASan watches).
    t.areas[0] = sim_osd_area{1, 255, 60, 14, 40, 160, 4, 640, 80};
    // Only 100 bytes remain from this offset, less than one 160-byte row. The check at (0, 0)
    // expects that not even the pixels present are drawn.
    t.areas[1] = sim_osd_area{1, 255, 0, 0, 40, 160, 4, 640, static_cast<uint64_t>(memory.size() - 100)};
    t.areas[2] = sim_osd_area{0, 255, 0, 0, 40, 160, 4, 640, 80};  // hidden
    picture p(FOURCC_NV12, 64, 16);
    p.fill(16, 128);
    sim_osd_blend(t, memory.data(), memory.size(), p.layout, p.bytes.data());
    // Area 0 starts at (60, 14), so only columns 60 to 63 and rows 14 and 15 are inside the
    // picture. This is its last visible pixel, and column 59 is just outside.
    EXPECT_EQ(p.luma(63, 15), 235);
    EXPECT_EQ(p.luma(59, 15), 16);
    EXPECT_EQ(p.luma(0, 0), 16);  // area 1 past the memory, area 2 hidden
}

TEST(SimOsd, PlaneRecordsCommandsAndSnapshotsAtCommit) {
    device_io& io = devices();
    int fd = io.open("/dev/osd1", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* m = io.mmap(nullptr, sim_osd_plane::k_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, fd, 0);
    ASSERT_NE(m, MAP_FAILED);
    auto* mem = static_cast<uint8_t*>(m);
    const uint64_t begin = 0x1001, commit = 0x1002;
    ASSERT_EQ(io.write(fd, &begin, 8), 8);
    const uint32_t size[2] = {1920, 1080};
    memcpy(mem, size, 8);
    const sim_osd_area d{1, 99, 10, 20, 30, 120, 40, 4800, 80};
    // The table opens with width and height in 8 bytes, then records 24 bytes apart, so area 2
    // starts at byte 56. Three records end at byte 80, where the areas' pixels begin.
    memcpy(mem + 8 + 24 * 2, &d, sizeof d);
    auto plane = std::dynamic_pointer_cast<sim_osd_plane>(board().device("/dev/osd1"));
    ASSERT_TRUE(plane);
    EXPECT_NE(plane->table().areas[2].alpha, 99);  // not before the commit
    ASSERT_EQ(io.write(fd, &commit, 8), 8);
    // A command is exactly 8 bytes; a shorter write is refused.
    EXPECT_EQ(io.write(fd, &commit, 4), -1);
    // Only the last two commands are compared, so any recorded on this plane earlier do not
    // matter.
    const std::vector<uint64_t> cmds = plane->commands();
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[cmds.size() - 2], begin);
    EXPECT_EQ(cmds.back(), commit);
    const sim_osd_table t = plane->table();
    EXPECT_TRUE(t.committed);
    EXPECT_EQ(t.width, 1920u);
    EXPECT_EQ(t.height, 1080u);
    EXPECT_EQ(memcmp(&t.areas[2], &d, sizeof d), 0);
    // The board's view is the same memory.
    mem[80] = 0x42;
    EXPECT_EQ(plane->memory()[80], 0x42);
    io.munmap(m, sim_osd_plane::k_size);
    io.close(fd);
}

}  // namespace

/*
 * Simulates an overlay plane: a shared-memory object the program draws into, and the blending of
 * its areas into captured pictures. open() hands out descriptors of that memory, mmap() maps them,
 * and write() takes commands. A commit copies the area descriptors from the start of the memory
 * into table_, and blend() uses that copy but reads the pixels from the live memory. So descriptor
 * changes need a commit to show, while pixel changes do not.
 */
#include "platform/sim/sim_osd.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/vcu/al_pixmap.h"

namespace {

// RGB to BT.709 limited-range Y'CbCr, 8-bit values with 16 fraction bits.
struct ycc {
    int32_t y, cb, cr;
};
// Each chroma row of factors sums to 0, so greys give exactly 128. White gives 56284 * 255 +
// 1048576 = 15400996, which is 235 after the shift by 16.
inline ycc to_ycc(int r, int g, int b) {
    // 219/255 and 224/255 times the BT.709 matrix, x 65536.
    const int32_t y = 11966 * r + 40254 * g + 4064 * b + (16 << 16);
    const int32_t cb = -6596 * r - 22189 * g + 28785 * b + (128 << 16);
    const int32_t cr = 28785 * r - 26145 * g - 2640 * b + (128 << 16);
    return {y, cb, cr};
}
// The value at `depth` bits, rounded.
inline int32_t at_depth(int32_t v16, int depth) {
    // 32768 is half a unit at 16 fraction bits. Ten-bit values are four times the 8-bit ones, so
    // white becomes 940 instead of 235.
    return depth == 8 ? (v16 + 32768) >> 16 : (v16 * 4 + 32768) >> 16;
}
// Expects a from 0 to 255; the ends return under and over exactly. 127 rounds to the nearest
// value: under 100, over 200, a 128 gives 38427 / 255 = 150.
inline int mix(int under, int over, int a) { return (under * (255 - a) + over * a + 127) / 255; }

// Three samples share a 32-bit word, lowest bits first: sample 4 is in word 1 at bits 10 to 19.
// memcpy avoids an unaligned access.
inline uint16_t get10(const uint8_t* row, int i) {
    uint32_t w;
    memcpy(&w, row + (i / 3) * 4, 4);
    return static_cast<uint16_t>((w >> (10 * (i % 3))) & 0x3ff);
}
// Reads the word back first, so the two neighbouring samples and the top two bits survive.
inline void set10(uint8_t* row, int i, int v) {
    uint32_t w;
    memcpy(&w, row + (i / 3) * 4, 4);
    const int shift = 10 * (i % 3);
    w = (w & ~(0x3ffu << shift)) | (static_cast<uint32_t>(v & 0x3ff) << shift);
    memcpy(row + (i / 3) * 4, &w, 4);
}

}  // namespace

void sim_osd_blend(const sim_osd_table& table, const uint8_t* memory, size_t memory_size,
                   const sim_picture_layout& picture, uint8_t* dst) {
    if (!memory || !dst || !AL_IsKnownFourCC(picture.fourcc)) return;
    const int depth = AL_GetBitDepth(picture.fourcc);
    const AL_EChromaMode chroma = AL_GetChromaMode(picture.fourcc);
    // Areas are blended in table order, so where they overlap a later one lies over an earlier
    // one.
    for (const sim_osd_area& area : table.areas) {
        if (!(area.flags & 1) || area.shown_width == 0 || area.shown_height == 0) continue;
        for (int r = 0; r < area.shown_height; ++r) {
            const int py = area.y + r;
            if (py >= picture.height) break;
            const uint64_t at = area.offset + static_cast<uint64_t>(r) * area.stride;
            const int cols = std::min<int>(area.shown_width, picture.width - area.x);
            // The row is checked after clipping to the picture's right edge, so only bytes that
            // will be read count. Later rows start no lower in memory, so the area ends here.
            if (cols <= 0 || at + static_cast<uint64_t>(cols) * 4 > memory_size) break;
            const uint8_t* src = memory + at;
            uint8_t* luma = dst + static_cast<size_t>(py) * picture.pitch;
            // 4:2:0 has one chroma row for two picture rows, taken from the even one; 4:2:2 has
            // one for each row, and 4:0:0 none.
            const bool chroma_row = chroma == AL_CHROMA_4_2_2 || (chroma == AL_CHROMA_4_2_0 && (py & 1) == 0);
            uint8_t* crow = nullptr;
            if (chroma_row)
                crow = dst + picture.chroma_offset +
                       static_cast<size_t>(chroma == AL_CHROMA_4_2_0 ? py / 2 : py) * picture.pitch;
            for (int c = 0; c < cols; ++c) {
                const uint8_t* p = src + c * 4;
                // Both alphas at 128 give 16384 / 255 = 64. The division rounds down, so very
                // faint pixels become 0 and are skipped.
                const int a = p[3] * area.alpha / 255;
                if (a == 0) continue;
                const int px = area.x + c;
                const ycc v = to_ycc(p[0], p[1], p[2]);
                if (depth == 8) {
                    luma[px] = static_cast<uint8_t>(mix(luma[px], at_depth(v.y, 8), a));
                } else {
                    set10(luma, px, mix(get10(luma, px), at_depth(v.y, 10), a));
                }
                // Cb and Cr lie side by side, one pair for two columns. The even pixel alone
                // supplies the colour, with no averaging: column 6 writes samples 6 and 7.
                if (!crow || (px & 1)) continue;
                if (depth == 8) {
                    crow[px] = static_cast<uint8_t>(mix(crow[px], at_depth(v.cb, 8), a));
                    crow[px + 1] = static_cast<uint8_t>(mix(crow[px + 1], at_depth(v.cr, 8), a));
                } else {
                    set10(crow, px, mix(get10(crow, px), at_depth(v.cb, 10), a));
                    set10(crow, px + 1, mix(get10(crow, px + 1), at_depth(v.cr, 10), a));
                }
            }
        }
    }
}

// The read-only view shares its pages with the program's mappings, so it sees their writes at
// once. If a step fails, view_ stays null and blending does nothing.
sim_osd_plane::sim_osd_plane(int chain) : chain_(chain) {
    memfd_ = memfd_create(chain == 0 ? "osd0" : "osd1", MFD_CLOEXEC);
    if (memfd_ >= 0 && ftruncate(memfd_, static_cast<off_t>(k_size)) == 0) {
        void* p = ::mmap(nullptr, k_size, PROT_READ, MAP_SHARED, memfd_, 0);
        if (p != MAP_FAILED) view_ = static_cast<uint8_t*>(p);
    }
}

sim_osd_plane::~sim_osd_plane() {
    if (view_) munmap(view_, k_size);
    if (memfd_ >= 0) ::close(memfd_);
}

int sim_osd_plane::open(int) {
    if (memfd_ < 0) {
        errno = ENODEV;
        return -1;
    }
    // Each open gets its own duplicate, so closing it leaves the plane's descriptor and memory
    // alive.
    return fcntl(memfd_, F_DUPFD_CLOEXEC, 0);
}

ssize_t sim_osd_plane::write(int, const void* buf, size_t count) {
    if (count != 8) {
        errno = EINVAL;
        return -1;
    }
    const uint8_t* b = static_cast<const uint8_t*>(buf);
    uint64_t code = 0;
    // The first byte is the lowest: 02 10 followed by zeros gives 0x1002.
    for (int i = 0; i < 8; ++i) code |= static_cast<uint64_t>(b[i]) << (8 * i);
    std::lock_guard<std::mutex> g(lock_);
    commands_.push_back(code);
    // The program must fill in the descriptors before it sends this command. Width and height take
    // bytes 0 to 7, the three 24-byte areas bytes 8 to 79.
    if (code == 0x1002 && view_) {
        memcpy(&table_.width, view_, 4);
        memcpy(&table_.height, view_ + 4, 4);
        memcpy(table_.areas, view_ + 8, sizeof table_.areas);
        table_.committed = true;
    }
    return 8;
}

void* sim_osd_plane::mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    // The board's memory needs no locking (and the test machine's limit on
    // locked memory is small).
    return ::mmap(addr, length, prot, flags & ~MAP_LOCKED, fd, offset);
}

std::vector<uint64_t> sim_osd_plane::commands() const {
    std::lock_guard<std::mutex> g(lock_);
    return commands_;
}

sim_osd_table sim_osd_plane::table() const {
    std::lock_guard<std::mutex> g(lock_);
    return table_;
}

void sim_osd_plane::blend(const sim_picture_layout& picture, uint8_t* dst) const {
    // Works on a copy, so the lock is not held during the blend and commands can still come in.
    const sim_osd_table t = table();
    if (!t.committed) return;
    sim_osd_blend(t, view_, view_ ? k_size : 0, picture, dst);
}

// Shared pieces of the OSD tests: a working directory holding "font.ttf"
// (a DejaVu font of the system, linked, never copied into the tree) and a
// small BMP writer.
#pragma once
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace osd_test {

constexpr const char* k_dejavu_sans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* k_dejavu_mono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// Makes a temporary directory the working directory for the object's life,
// with font.ttf linked to `font` (none when empty).
class scoped_work_dir {
public:
    explicit scoped_work_dir(const std::string& font = k_dejavu_sans) {
        char tmpl[] = "/tmp/osd_test_XXXXXX";
        dir_ = mkdtemp(tmpl);
        char here[4096];
        old_ = getcwd(here, sizeof here) ? here : "/";
        if (!font.empty()) {
            EXPECT_EQ(symlink(font.c_str(), (dir_ + "/font.ttf").c_str()), 0);
        }
        EXPECT_EQ(chdir(dir_.c_str()), 0);
    }
    ~scoped_work_dir() {
        if (chdir(old_.c_str()) != 0) perror("chdir");
        nftw(dir_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    const std::string& path() const { return dir_; }

private:
    std::string dir_, old_;
};

struct bmp_recipe {
    int32_t width = 4;
    int32_t height = 2;
    uint16_t bits = 24;
    uint32_t compression = 0;
    uint32_t info_size = 40;  // a larger header puts the pixels later
    // Colour of (row from the top, column) as blue, green, red, alpha.
    std::function<uint32_t(int, int)> pixel = [](int r, int c) {
        return 0xff000000u | static_cast<uint32_t>(r & 0xff) << 16 | static_cast<uint32_t>(c & 0xff) << 8 | 7u;
    };
    size_t cut_to = 0;  // non-zero: only this many bytes of the file
};

inline void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = x & 0xff;
    v[at + 1] = x >> 8;
}
inline void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = (x >> (8 * i)) & 0xff;
}

// A BMP file: rows stored bottom-up, 24-bit rows padded to 4 bytes.
inline std::vector<uint8_t> make_bmp(const bmp_recipe& s) {
    const int bpp = s.bits / 8;
    const int h = s.height < 0 ? -s.height : s.height;
    const int w = s.width < 0 ? -s.width : s.width;
    const size_t row = bpp ? (static_cast<size_t>(w) * bpp + 3) / 4 * 4 : 0;
    const size_t pixels_at = 14 + s.info_size;
    size_t total = pixels_at + row * h;
    if (s.cut_to && s.cut_to < total) total = std::max<size_t>(s.cut_to, 54);
    std::vector<uint8_t> v(total, 0);
    v[0] = 'B';
    v[1] = 'M';
    put32(v, 2, static_cast<uint32_t>(v.size()));
    put32(v, 10, static_cast<uint32_t>(pixels_at));
    put32(v, 14, s.info_size);
    put32(v, 18, static_cast<uint32_t>(s.width));
    put32(v, 22, static_cast<uint32_t>(s.height));
    put16(v, 26, 1);
    put16(v, 28, s.bits);
    put32(v, 30, s.compression);
    for (int k = 0; k < h && bpp >= 3 && s.width > 0; ++k) {
        if (pixels_at + k * row >= v.size()) break;
        const int top_row = s.height < 0 ? k : h - 1 - k;
        for (int c = 0; c < s.width; ++c) {
            const uint32_t p = s.pixel(top_row, c);
            const size_t at = pixels_at + k * row + c * bpp;
            for (int i = 0; i < bpp && at + i < v.size(); ++i) v[at + i] = (p >> (8 * i)) & 0xff;
        }
    }
    if (s.cut_to && s.cut_to < v.size()) v.resize(s.cut_to);
    return v;
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!bytes.empty()) {
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    fclose(f);
}

// Standard output of a call.
template <typename F>
std::string printed(F&& f) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

}  // namespace osd_test

/*
 * Draws text, clock and logo areas into two memory-mapped overlay devices, one per stream. Each
 * mapping starts with the plane size, followed by 24-byte area descriptors and, from
 * k_osd_pixels_offset, the pixels. osd_build_areas lays the enabled areas out one after another
 * between a begin and a commit command. osd_refresh_clock then only overwrites clock pixels in
 * place, relying on the descriptors, width and second the build left behind, so the build has to
 * come first. A rebuild is requested through a flag that the next build consumes.
 */
#include "media/osd_overlay.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <cstring>

#include "core/config_records.h"
#include "core/time_utils.h"
#include "media/bmp_file.h"
#include "media/encode_pipeline.h"
#include "media/osd_devices.h"
#include "media/osd_text.h"
#include "platform/device_io.h"

namespace {

int64_t wall_seconds() { return static_cast<int64_t>(time(nullptr)); }

// Types 0 and 10 are text and 11 is the clock; osd_build_areas treats any other type as a logo
// file.
bool is_text(int32_t type) { return type == 0 || type == 10; }
bool is_clock(int32_t type) { return type == 11; }

// Without a slash, and not a dot entry, the name stays inside the directory it is joined to.
bool plain_file_name(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

// Built on the first call from anywhere, which is also when the devices are opened.
osd_overlay& osd_overlay::instance() {
    static osd_overlay overlay;
    return overlay;
}

osd_overlay::osd_overlay() : now_(wall_seconds) {
    for (int d = 0; d < 2; ++d) open_device(d);
}

osd_overlay::~osd_overlay() {
    for (int d = 0; d < 2; ++d) close_device(d);
}

// A null source brings back the wall clock.
void osd_overlay::set_seconds_source(seconds_source source) { now_ = source ? source : wall_seconds; }

void osd_overlay::open_device(int d) {
    char path[32];
    // The device number comes from physical_input_index and may differ from d, which stays the
    // index into dev_.
    snprintf(path, sizeof path, "/dev/osd%d", physical_input_index(d));
    device& dev = dev_[d];
    dev.fd = devices().open(path, O_RDWR | O_CLOEXEC);
    if (dev.fd < 0) {
        // On this path base is not set; the build and the clock refresh skip a stream whose base
        // is null.
        dev.fd = -1;
        return;
    }
    void* map = devices().mmap(nullptr, k_osd_map_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, dev.fd, 0);
    if (map == MAP_FAILED) {
        perror("mmap failed");
        devices().close(dev.fd);
        dev.fd = -1;
        return;
    }
    dev.map = map;
    dev.base = static_cast<uint8_t*>(map);
    printf("osd:%d addr:%llx\n", d, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(map)));
}

void osd_overlay::close_device(int d) {
    device& dev = dev_[d];
    if (dev.map) devices().munmap(dev.map, k_osd_map_size);
    if (dev.fd >= 0) devices().close(dev.fd);
    // Resetting the record drops the pointers into the mapping that has just gone.
    dev = device();
}

// With true the mappings are replaced without a lock, so the call must not overlap a build or a
// clock refresh. The flag is set last, after the new mappings are in place, so that the next build
// fills them.
void osd_overlay::osd_reopen_devices(bool reopen) {
    if (reopen) {
        for (int d = 0; d < 2; ++d) {
            close_device(d);
            open_device(d);
        }
    }
    rebuild_.store(true);
}

void osd_overlay::command(int stream, uint64_t code) {
    uint8_t bytes[8];
    // The low byte goes first: code 0x0102 is sent as 02, 01 and six zeros. A failed or short
    // write is only reported, and the caller carries on.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(code >> (8 * i));
    if (devices().write(dev_[stream].fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes))
        printf("osd%d command %llx failed\n", stream, static_cast<unsigned long long>(code));
}

osd_area_descriptor osd_overlay::descriptor(int stream, int area) const {
    osd_area_descriptor d;
    // Descriptors follow the 8-byte plane size, so areas 0, 1 and 2 sit at 8, 32 and 56. memcpy
    // avoids any demand on the alignment of the mapped bytes.
    memcpy(&d, dev_[stream].base + 8 + 24 * area, sizeof d);
    return d;
}

void osd_overlay::set_descriptor(int stream, int area, const osd_area_descriptor& d) {
    memcpy(dev_[stream].base + 8 + 24 * area, &d, sizeof d);
}

// Fills descriptor `area` from the bitmap and copies its bytes to the running
// offset. False when the area cannot be shown (then nothing was copied).
bool osd_overlay::place(int stream, int area, const osd_config& osd, const tuft::shared_buffer& bitmap,
                        uint32_t& offset) {
    const stream_config& cfg = config_stream(stream);
    const int64_t plane_w = cfg.venc_width, plane_h = cfg.venc_height;
    const int64_t w = std::max(bitmap_width(bitmap), 0), h = std::max(bitmap_height(bitmap), 0);
    const int64_t x = std::max<int32_t>(osd.x, 0), y = std::max<int32_t>(osd.y, 0);
    // The mask limits the width to 16383, so the stride is at most 65532 and fits the 16-bit
    // field.
    const uint32_t stride = static_cast<uint32_t>(w & 0x3fff) * 4;
    const uint64_t size = static_cast<uint64_t>(stride) * static_cast<uint64_t>(h);

    // Starting from the stored descriptor keeps whatever fields are not set below.
    osd_area_descriptor d = descriptor(stream, area);
    d.flags = 1;
    d.alpha = static_cast<uint8_t>(osd.alpha & 0xff);
    d.x = static_cast<uint16_t>(x);
    d.y = static_cast<uint16_t>(y);
    // Clipped at the right edge: with a plane of 1920, x = 1800 and w = 200, 120 pixels are shown.
    // The stride stays 800 bytes because the pixel rows are stored whole. An x beyond the plane
    // gives 0 instead of a negative width.
    d.shown_width = static_cast<uint16_t>(x >= plane_w ? 0 : std::min<int64_t>({w, k_osd_max_shown_width, plane_w - x}));
    d.stride = static_cast<uint16_t>(stride);
    int64_t shown_h = h;
    if (y >= plane_h) {
        shown_h = 0;
    } else if (plane_h - y < h) {
        shown_h = plane_h - y;
        printf("new_height:%d\n", static_cast<int>(shown_h));
    }
    d.shown_height = static_cast<uint16_t>(shown_h);
    d.size = static_cast<uint32_t>(size);
    d.offset = offset;

    // The sum is 64-bit and cannot wrap past the limit. A refused area does not advance the
    // offset, so the next area may use that space.
    if (w >= k_osd_max_bitmap_width || offset + size > k_osd_map_size) {
        printf("osd%d area %d: %dx%d does not fit the plane, not shown\n", stream, area, static_cast<int>(w),
               static_cast<int>(h));
        d.flags &= static_cast<uint8_t>(~1u);
        d.shown_width = d.shown_height = 0;
        set_descriptor(stream, area, d);
        return false;
    }
    // An area wholly outside the plane is switched off through bit 0, but its pixels are still
    // stored and the call succeeds.
    if (x >= plane_w || y >= plane_h) d.flags &= static_cast<uint8_t>(~1u);
    set_descriptor(stream, area, d);
    // The bitmap may hold more bytes than its shown rows; the next area's
    // pixels overwrite the surplus. Never beyond the mapping.
    const uint64_t copy = std::min<uint64_t>(bitmap.size(), k_osd_map_size - offset);
    if (copy) memcpy(dev_[stream].base + offset, bitmap.data(), copy);
    offset += static_cast<uint32_t>(size);
    return true;
}

int osd_overlay::osd_render_text_area(int stream, int area, const osd_config& osd, const std::string& text,
                                  uint32_t& offset) {
    tuft::shared_buffer bitmap;
    // Words 6 and 7 are the width and height; zeroed first, they describe an empty bitmap until
    // the renderer sets them.
    bitmap.word(6) = bitmap.word(7) = 0;
    render_osd_text(osd.font_size, text.c_str(), bitmap, osd.color, osd.bcolor, 0, "utf-8");
    place(stream, area, osd, bitmap, offset);
    const int w = bitmap_width(bitmap), h = bitmap_height(bitmap);
    printf("init_static_txt stream:%d area:%d, %dx%d %%4=%d, offset=%d\n", stream, area, w, h, w % 4,
           static_cast<int>(offset));
    // The width is returned whether or not the area was placed; the build stores it for the clock.
    return w;
}

void osd_overlay::osd_build_areas() {
    // The request is cleared before the work starts, so one that arrives during the build is kept
    // and causes another build next time.
    if (rebuild_.exchange(false)) built_ = 0;
    if (built_ == 1) return;
    for (int s = 0; s < 2; ++s) {
        if (!dev_[s].base) continue;
        stream_config& cfg = config_stream(s);
        command(s, k_osd_begin_update);
        const uint32_t plane[2] = {cfg.venc_width, cfg.venc_height};
        memcpy(dev_[s].base, plane, sizeof plane);
        // Every build lays out all pixels anew from the start of the pixel region.
        uint32_t offset = k_osd_pixels_offset;
        bool clock_seen = false;
        for (int i = 0; i < 3; ++i) {
            const osd_config& osd = cfg.osd[i];
            const int32_t type = osd.type;
            if (osd.enable == 0) {
                // Only bit 0 is cleared; the other fields of a disabled area stay as they were.
                osd_area_descriptor d = descriptor(s, i);
                d.flags &= static_cast<uint8_t>(~1u);
                set_descriptor(s, i, d);
            } else if (is_text(type)) {
                const std::string txt = osd.txt.get();
                if (!txt.empty()) osd_render_text_area(s, i, osd, txt, offset);
            } else if (is_clock(type)) {
                const int64_t now = now_();
                // The trailing spaces make the area wider than the bare time, leaving room for a
                // later time whose digits come out wider.
                const int w = osd_render_text_area(s, i, osd, local_time_text(static_cast<time_t>(now)) + "     ", offset);
                // Only the first clock of a stream is redrawn: its width is
                // the one the redraw keeps.
                if (!clock_seen) clock_width_[s] = w;
                clock_seen = true;
                // Remembering the second keeps the refresh that follows from drawing the same time
                // again.
                last_clock_second_[s] = now;
            } else {
                const std::string name = osd.bmp.get();
                if (name.empty()) continue;
                tuft::shared_buffer logo;
                osd_load_logo(logo, name);
                tuft::shared_buffer argb = bmp_to_argb(logo);
                // An unreadable logo, or one too small to survive the rounding in bmp_to_argb,
                // ends up empty here and takes no space.
                if (argb.size() == 0) continue;
                if (place(s, i, osd, argb, offset)) {
                    const int w = bitmap_width(argb), h = bitmap_height(argb);
                    printf("init_static_logo stream:%d area:%d, %dx%d %%4=%d, offset=%d\n", s, i, w, h, w % 4,
                           static_cast<int>(offset));
                }
            }
        }
        printf("osd%d offset: %d, %d * %d\n", s, static_cast<int>(offset), static_cast<int>(cfg.venc_width),
               static_cast<int>(cfg.venc_height));
        command(s, k_osd_commit);
    }
    built_ = 1;
}

void osd_overlay::osd_refresh_clock() {
    // Before the first build the descriptors and the clock width are not there to draw with.
    if (built_ == 0) return;
    for (int s = 0; s < 2; ++s) {
        if (!dev_[s].base) continue;
        stream_config& cfg = config_stream(s);
        for (int i = 0; i < 3; ++i)
            if (cfg.osd[i].enable != 0 && is_clock(cfg.osd[i].type)) osd_redraw_clock(s, i, cfg.osd[i]);
    }
}

void osd_overlay::osd_redraw_clock(int stream, int area, const osd_config& osd) {
    const int64_t now = now_();
    if (now == last_clock_second_[stream]) return;
    // Stored before rendering, so a failed render is not retried until the second changes.
    last_clock_second_[stream] = now;
    tuft::shared_buffer bitmap;
    const std::string text = local_time_text(static_cast<time_t>(now));
    if (render_osd_text(osd.font_size, text.c_str(), bitmap, osd.color, osd.bcolor,
                        static_cast<uint32_t>(std::max(clock_width_[stream], 0)), "utf-8") != 0)
        return;
    // The descriptor is only read: place, size and offset stay as built, so no begin or commit
    // command is sent.
    const osd_area_descriptor d = descriptor(stream, area);
    const uint64_t n = static_cast<uint64_t>(d.stride) * d.shown_height;
    // A bitmap with fewer bytes than the shown area is dropped whole, leaving the previous time on
    // screen.
    if (bitmap.size() < n || d.offset >= k_osd_map_size) return;
    // Row by row at the shorter row length: a time text that came out wider
    // than the stored stride must not shear the picture.
    const uint64_t src_stride = static_cast<uint64_t>(std::max(bitmap_width(bitmap), 0)) * 4;
    const uint64_t row = std::min<uint64_t>(src_stride, d.stride);
    for (uint64_t r = 0; r < d.shown_height; ++r) {
        const uint64_t at = d.offset + r * d.stride;
        if (at + row > k_osd_map_size || (r + 1) * src_stride > bitmap.size()) break;
        memcpy(dev_[stream].base + at, bitmap.data() + r * src_stride, row);
    }
}

// Looks in the working directory first, then in the configuration directory. Each early return
// leaves the bitmap with length 0 and size 0 x 0, which is how the caller learns of the failure.
void osd_load_logo(tuft::shared_buffer& bitmap, const std::string& name) {
    bitmap.word(6) = bitmap.word(7) = 0;
    bitmap.buf->length = 0;
    if (!plain_file_name(name)) {
        printf("bmp %s: not a plain file name\n", name.c_str());
        return;
    }
    int64_t w = 0, h = 0, bits = 0;
    std::string path = name;
    if (!check_bmp(path, w, h, bits)) {
        path = config_directory() + name;
        if (!check_bmp(path, w, h, bits)) return;
    }
    const uint64_t bytes = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4;
    // Checked before reserving, so the image's claimed size cannot ask for more memory than the
    // pixel region holds.
    if (bytes > k_osd_map_size - k_osd_pixels_offset) {
        printf("bmp %s:%d x %d larger than the plane\n", path.c_str(), static_cast<int>(w), static_cast<int>(h));
        return;
    }
    tuft::buffer& b = *bitmap.buf;
    b.reserve(bytes);
    // A failed reserve shows only in the capacity, so it is tested before the buffer is written.
    if (b.capacity < bytes) return;
    // Zero-filled: a file shorter than its rows leaves transparent pixels.
    if (bytes) memset(b.data, 0, bytes);
    b.length = bytes;
    if (bits == 24)
        bmp_rows_to_rgba(b.data, bytes, nullptr, nullptr, path);
    else
        bmp_rows_copy32(b.data, bytes, nullptr, nullptr, path);
    bitmap.word(6) = static_cast<int32_t>(w);
    bitmap.word(7) = static_cast<int32_t>(h);
    printf("bmp %s:%d x %d\n", path.c_str(), static_cast<int>(w), static_cast<int>(h));
}

tuft::shared_buffer bmp_to_argb(const tuft::shared_buffer& bitmap) {
    tuft::shared_buffer out;
    out.word(6) = out.word(7) = 0;
    const int64_t sw = std::max(bitmap_width(bitmap), 0), sh = std::max(bitmap_height(bitmap), 0);
    if (bitmap.size() == 0 || sw == 0 || sh == 0) return out;
    // Rounds the width down to a multiple of 4 and the height to an even number: 101 x 51 becomes
    // 100 x 50, losing the last column and row. A width below 4 gives an empty result.
    const int64_t w = sw / 4 * 4, h = sh / 2 * 2;
    const uint64_t bytes = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4;
    // A bitmap whose stated size needs more bytes than it holds is refused, since the loop would
    // read past its end.
    if (static_cast<uint64_t>(sw) * static_cast<uint64_t>(sh) * 4 > bitmap.size()) return out;
    tuft::buffer& b = *out.buf;
    b.reserve(bytes);
    if (b.capacity < bytes) return out;
    b.length = bytes;
    for (int64_t r = 0; r < h; ++r) {
        // Source rows advance by the full width and output rows by the rounded one, which skips
        // the cropped pixels.
        const uint8_t* src = bitmap.data() + static_cast<uint64_t>(r * sw) * 4;
        uint8_t* dst = b.data + static_cast<uint64_t>(r * w) * 4;
        for (int64_t c = 0; c < w; ++c) {
            // Bytes 0 and 2 change places; bytes 1 and 3 keep theirs.
            dst[c * 4 + 0] = src[c * 4 + 2];
            dst[c * 4 + 1] = src[c * 4 + 1];
            dst[c * 4 + 2] = src[c * 4 + 0];
            dst[c * 4 + 3] = src[c * 4 + 3];
        }
    }
    out.word(6) = static_cast<int32_t>(w);
    out.word(7) = static_cast<int32_t>(h);
    return out;
}

// With false (any thread) it only asks for the areas to be built again.
void osd_reopen_devices(bool reopen) { osd_overlay::instance().osd_reopen_devices(reopen); }

void osd_init_static_areas() { osd_overlay::instance().osd_build_areas(); }
void osd_refresh_clock() { osd_overlay::instance().osd_refresh_clock(); }

void osd_picture_refresh() {
    // With no rebuild pending this costs a flag exchange and a compare, so it can run for each
    // picture.
    osd_init_static_areas();
    osd_refresh_clock();
}

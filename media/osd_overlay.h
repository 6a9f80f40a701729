// OSD planes of the two capture chains ("/dev/osd%d" by the chain a stream
// uses): the plane's memory holds the plane size, three 24-byte area
// descriptors and from offset 80 the areas' pixels (red, green, blue, alpha);
// every table update is bracketed by the begin and commit commands. Texts,
// the clock and logos come from the streams' three osd_config records.
// All device and table work runs on the main thread; osd_reopen_devices(false)
// from another thread only sets the atomic rebuild flag.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "core/buffer.h"

struct osd_config;

constexpr uint64_t k_osd_map_size = 33177600;  // 3840 x 2160 x 4
constexpr uint32_t k_osd_pixels_offset = 80;
constexpr uint64_t k_osd_begin_update = 0x1001;
constexpr uint64_t k_osd_commit = 0x1002;
constexpr int k_osd_max_shown_width = 1920;
constexpr int k_osd_max_bitmap_width = 16384;  // the stride field keeps 14 bits of the width

// Area descriptor as it lies in the plane's memory.
struct osd_area_descriptor {
    uint8_t flags;
    uint8_t alpha;
    uint16_t x;
    uint16_t y;
    uint16_t shown_width;
    uint16_t stride;
    uint16_t shown_height;
    uint32_t size;
    uint64_t offset;
};
static_assert(sizeof(osd_area_descriptor) == 24, "descriptor layout");

class osd_overlay {
public:
    static osd_overlay& instance();
    ~osd_overlay();
    osd_overlay(const osd_overlay&) = delete;
    osd_overlay& operator=(const osd_overlay&) = delete;

    void osd_reopen_devices(bool reopen);
    void osd_build_areas();
    void osd_refresh_clock();
    // Renders `text` into descriptor `area` at the running offset; returns
    // the bitmap width.
    int osd_render_text_area(int stream, int area, const osd_config& osd, const std::string& text, uint32_t& offset);
    void osd_redraw_clock(int stream, int area, const osd_config& osd);

    // Seconds since the epoch for the clock (tests fix it).
    using seconds_source = int64_t (*)();
    void set_seconds_source(seconds_source source);

    // The plane of a stream (null when the device has no mapping).
    uint8_t* plane(int stream) const { return stream == 0 || stream == 1 ? dev_[stream].base : nullptr; }
    bool built() const { return built_ != 0; }
    // True while the areas wait to be built again at the next frame.
    bool rebuild_pending() const { return rebuild_.load(); }

private:
    osd_overlay();
    struct device {
        int fd = -1;
        void* map = nullptr;
        uint8_t* base = nullptr;
    };
    void open_device(int d);
    void close_device(int d);
    void command(int stream, uint64_t code);
    bool place(int stream, int area, const osd_config& osd, const tuft::shared_buffer& bitmap, uint32_t& offset);
    osd_area_descriptor descriptor(int stream, int area) const;
    void set_descriptor(int stream, int area, const osd_area_descriptor& d);

    int built_ = 0;
    std::atomic<bool> rebuild_{false};
    device dev_[2];
    int64_t last_clock_second_[2] = {-1, -1};
    int clock_width_[2] = {0, 0};
    seconds_source now_;
};

// Fills `bitmap` from a BMP file: `name` in the working directory, else under
// the settings directory. Only plain file names are opened. Pixels are blue,
// green, red, alpha; an unreadable file leaves the bitmap empty.
void osd_load_logo(tuft::shared_buffer& bitmap, const std::string& name);
// The plane's form: width down to a multiple of 4, height down to a multiple
// of 2, red and blue swapped.
tuft::shared_buffer bmp_to_argb(const tuft::shared_buffer& bitmap);

// Simulated OSD plane of one video chain (/dev/osd0, /dev/osd1): a 33177600-byte
// shared-memory object that the program maps. The plane records the 8-byte
// commands written to it and, at each commit (0x1002), snapshots the plane
// size and the three area descriptors. The capture node of the same chain
// blends every shown area of the last snapshot into each frame, reading the
// pixels live (the clock redraw changes them without commands).
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sim/sim_board.h"
#include "platform/vcu/al_types.h"

struct sim_osd_area {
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
static_assert(sizeof(sim_osd_area) == 24, "descriptor layout");

struct sim_osd_table {
    uint32_t width = 0, height = 0;
    sim_osd_area areas[3] = {};
    bool committed = false;  // a commit has been seen
};

// Geometry of a captured picture, as the capture node lays it out.
struct sim_picture_layout {
    TFourCC fourcc = 0;
    int width = 0, height = 0, pitch = 0;
    size_t chroma_offset = 0;
};

class sim_osd_plane : public sim_device {
public:
    static constexpr size_t k_size = 33177600;
    explicit sim_osd_plane(int chain);
    ~sim_osd_plane() override;

    int open(int flags) override;
    ssize_t write(int fd, const void* buf, size_t count) override;
    void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) override;

    std::vector<uint64_t> commands() const;
    sim_osd_table table() const;
    const uint8_t* memory() const { return view_; }
    // Blends the shown areas into a picture (8- or 10-bit, 4:0:0, 4:2:0 or
    // 4:2:2): pixel alpha x area alpha / 255, BT.709 limited range.
    void blend(const sim_picture_layout& picture, uint8_t* dst) const;

private:
    const int chain_;
    int memfd_ = -1;
    uint8_t* view_ = nullptr;
    mutable std::mutex lock_;
    std::vector<uint64_t> commands_;
    sim_osd_table table_;
};

// Blends `areas` of an OSD memory image into a picture (shared by the plane
// and its tests).
void sim_osd_blend(const sim_osd_table& table, const uint8_t* memory, size_t memory_size,
                   const sim_picture_layout& picture, uint8_t* dst);

// Simulated V4L2 multi-planar capture node of one video chain
// (/dev/video0, /dev/video1) with DMABUF buffers.
//
// Requests: QUERYCAP, ENUM_FMT, G_FMT, S_FMT, TRY_FMT (one plane: GREY,
// XY10, NV12, XV15, NV16, XV20; bytesperline at least the packed line,
// sizeimage at least luma lines rounded up to 8 plus chroma), REQBUFS
// (DMABUF only, at most 32), QUERYBUF, QBUF (plane 0's dmabuf descriptor,
// mapped by the node; it must hold sizeimage bytes), DQBUF (blocking unless
// opened non-blocking), STREAMON, STREAMOFF. The descriptor is readable
// (select/poll) while a filled buffer waits.
//
// While streaming, the node fills the next queued buffer with the test
// picture at the chain's rate (frame-rate converter output, on the media
// clock), as long as the input that feeds the chain is plugged, with the
// shown areas of the chain's OSD plane blended in; with no buffer queued the
// frame is dropped. Nothing arrives while unplugged.
#pragma once
#include <linux/videodev2.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sim/sim_board.h"
#include "platform/sim/test_pattern.h"

class sim_capture_node : public sim_device {
public:
    explicit sim_capture_node(int chain);
    ~sim_capture_node() override;

    int open(int flags) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    ssize_t read(int fd, void* buf, size_t count) override;
    ssize_t write(int fd, const void* buf, size_t count) override;
    void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) override;
    void on_close(int fd) override;

    int chain() const { return chain_; }
    // Frames filled and frames dropped (no buffer queued) since creation.
    uint64_t frames_delivered() const;
    uint64_t frames_dropped() const;

private:
    struct buffer {
        int fd = -1;
        ino_t inode = 0;
        uint8_t* map = nullptr;
        size_t map_len = 0;
        bool queued = false;
        bool done = false;
        uint32_t sequence = 0;
        int64_t time_ns = 0;
    };

    int set_format(v4l2_format* f, bool apply);
    int request_buffers(int fd, v4l2_requestbuffers* r);
    int query_buffer(v4l2_buffer* b);
    int queue_buffer(v4l2_buffer* b);
    int dequeue_buffer(int fd, v4l2_buffer* b);
    int stream_on(int fd);
    void stream_off_locked(std::unique_lock<std::mutex>& g);
    void release_buffers_locked();
    void produce();
    void blend_osd(uint8_t* dst) const;
    void fill_buffer_info(const buffer& b, int index, v4l2_buffer* out) const;

    const int chain_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::vector<int> fds_;
    std::vector<int> nonblocking_;
    int owner_ = -1;  // descriptor that holds the buffers
    v4l2_pix_format_mplane fmt_{};
    std::vector<buffer> buffers_;
    std::deque<int> queued_;
    std::deque<int> done_;
    bool streaming_ = false;
    bool stop_ = false;
    std::thread producer_;
    test_pattern pattern_;
    uint64_t delivered_ = 0, dropped_ = 0;
    uint32_t sequence_ = 0;
    int listener_ = 0;
};

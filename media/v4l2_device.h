// Captures one stream's pictures from a V4L2 multi-planar capture node
// straight into VCU picture buffers (DMABUF planes, no copy) and hands each
// to the stream's encoder channel; a picture goes back to the node when the
// encoder releases it. Without a signal it sends one still picture at the
// stream's frame rate instead.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/encoder_sink.h"
#include "media/nosignal_picture.h"
#include "platform/vcu/vcu.h"

// The V4L2 node of a capture device.
struct v4l2_node {
    int fd = -1;
    bool owned = false;  // opened by this object
    uint32_t buf_type = 9;  // multi-planar capture
    uint32_t memory = 1;    // memory-mapped until init chooses DMABUF (4)
    uint32_t width = 0, height = 0;
    uint32_t pixelformat = 0;
    uint32_t bytesperline = 0;
    uint32_t sizeimage = 0;
    uint32_t buffer_count = 5;
    uint32_t plane_count = 1;
    std::vector<void*> addresses;
    std::vector<uint32_t> lengths;  // memory-mapped buffers only
    std::vector<int> dmabufs;
    std::string name;
};

// V4L2 pixel format of a picture FourCC (Y800 is GREY, XV10 is XY10).
uint32_t v4l2_pixel_format(uint32_t fourcc);

class v4l2_device {
public:
    v4l2_device() = default;
    ~v4l2_device();
    v4l2_device(const v4l2_device&) = delete;
    v4l2_device& operator=(const v4l2_device&) = delete;

    void configure(const std::string& path, int width, int height, uint32_t fourcc, int frame_rate);
    // 0, or a negative V4L2 result.
    int init(bool no_signal);
    int start();
    // One picture: 0 or more, negative when the capture cannot go on.
    int capture_step();
    // The release function bound into the sink (the channel's status thread).
    void release_buffer(const AL_TBuffer* picture);
    void stop();

    AL_TAllocator* allocator = nullptr;
    int buffer_count = 8;
    IFrameSink* sink = nullptr;

    int pitch() const { return pitch_; }
    int frame_size() const { return frame_size_; }
    int in_flight() const { return in_flight_.load(); }
    const v4l2_node& node() const { return node_; }
    size_t buffer_total() const { return buffers_.size(); }

    // Node operations.
    int open_device(const std::string& path);
    int set_format();
    int request_buffers();
    int queue_buffer(uint32_t index);
    // The index of a filled buffer, or below 0; its capture time (the
    // driver's CLOCK_MONOTONIC timestamp, microseconds) in captured_us().
    int dequeue_buffer();
    int64_t captured_us() const { return captured_us_; }
    int set_streaming(bool on);
    int wait_ready();

private:
    struct pool_buffer {
        std::shared_ptr<AL_TBuffer> picture;
        int dmabuf = -1;
        void* address = nullptr;
    };

    void init_pix_pool();
    void setup_pool_layout();
    bool get_pool_buffer(pool_buffer& out);
    void load_nosignal_picture(void* address, size_t size);
    void close_node();

    int width_ = 0, height_ = 0;
    uint32_t fourcc_ = 0;
    int frame_rate_ = 30;
    std::string path_;
    PixMapBufPool pool_;
    int pitch_ = 0, frame_size_ = 0;
    v4l2_node node_;
    // Fixed between init and the destructor; the release path reads it on
    // the status thread.
    std::vector<pool_buffer> buffers_;
    std::mutex buffers_lock_;
    std::atomic<int> in_flight_{0};
    bool no_signal_ = true;
    std::chrono::steady_clock::time_point last_send_{};
    int64_t captured_us_ = 0;
};

/*
 * Runs one capture node, or a still picture in its place, and feeds pictures to an encoder sink.
 * The order is configure, init, start, repeated capture_step and stop. Pictures come from a pool
 * and are lent to the node as DMA buffers, and the node's buffer index is also the index into
 * buffers_. A captured picture goes to the sink and returns to the node through release_buffer,
 * while in_flight_ counts those the sink holds so that stop can wait for them.
 */
#include "media/v4l2_device.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include "media/media_bus_code.h"
#include "media/picture_layout.h"
#include "platform/device_io.h"

namespace {

// nanosleep writes the time left back into t, so a signal only interrupts the wait and does not
// shorten it.
void sleep_us(int64_t us) {
    struct timespec t = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

}  // namespace

// The two monochrome formats carry other codes in V4L2; the remaining FourCCs pass through
// unchanged.
uint32_t v4l2_pixel_format(uint32_t fourcc) {
    if (fourcc == FOURCC_Y800) return V4L2_PIX_FMT_GREY;
    if (fourcc == FOURCC_XV10) return v4l2_fourcc('X', 'Y', '1', '0');
    return fourcc;
}

// The order matters: the node is closed first, then the pictures give up their pool references,
// and only then is the pool torn down.
v4l2_device::~v4l2_device() {
    close_node();
    {
        std::lock_guard<std::mutex> g(buffers_lock_);
        buffers_.clear();
    }
    pool_.Deinit();
}

// Only stores the values; they take effect at the next init().
void v4l2_device::configure(const std::string& path, int width, int height, uint32_t fourcc, int frame_rate) {
    path_ = path;
    width_ = width;
    height_ = height;
    fourcc_ = fourcc;
    frame_rate_ = frame_rate;
    node_.name = path;
    node_.width = static_cast<uint32_t>(width);
    node_.height = static_cast<uint32_t>(height);
    node_.pixelformat = v4l2_pixel_format(fourcc);
}

// ---- picture pool ----------------------------------------------------------------

void v4l2_device::setup_pool_layout() {
    const picture_layout layout = pool_picture_layout(fourcc_, width_, height_);
    pool_.SetDimension(AL_TDimension{width_, height_});
    pool_.SetFormat(fourcc_);
    AL_EPlaneId ids[AL_PLANE_MAX];
    int count = AL_GetPixMapPlanes(static_cast<AL_EChromaMode>(layout.chroma_mode), ids);
    std::vector<AL_TPlaneDescription> planes;
    // Both planes lie in one chunk, so chroma is described by its offset within it. Monochrome
    // formats have just the luma plane.
    for (int i = 0; i < count; ++i) {
        if (ids[i] == AL_PLANE_Y)
            planes.push_back(AL_TPlaneDescription{ids[i], 0, layout.luma_pitch});
        else
            planes.push_back(AL_TPlaneDescription{ids[i], layout.chroma_offset, layout.chroma_pitch});
    }
    pool_.AddChunk(static_cast<size_t>(layout.size), planes);
    printf("PixBufPool %dx%d Pitch:%d, Size:%d\n", width_, height_, layout.luma_pitch, layout.size);
    // Kept for init(), which passes them to the node as line length and image size, so that node
    // and encoder agree on the layout.
    pitch_ = layout.luma_pitch;
    frame_size_ = layout.size;
}

void v4l2_device::init_pix_pool() {
    setup_pool_layout();
    if (!pool_.Init(allocator, buffer_count, path_.c_str())) puts("error init pix pool.");
}

bool v4l2_device::get_pool_buffer(pool_buffer& out) {
    AL_TBuffer* raw = pool_.GetBuffer(AL_BUF_MODE_BLOCK);
    if (!raw) {
        puts("bufpool_decommited_error.");
        return false;
    }
    // The picture belongs to the pool, so the last owner gives back a reference instead of
    // deleting it.
    out.picture = std::shared_ptr<AL_TBuffer>(raw, [](AL_TBuffer* b) { AL_Buffer_Unref(b); });
    AL_HANDLE handle = AL_Buffer_GetHandle(raw, 0);
    out.dmabuf = allocator ? AL_Allocator_GetDmaFd(allocator, handle) : -1;
    out.address = allocator ? AL_Allocator_GetVirtualAddr(allocator, handle) : nullptr;
    return true;
}

void v4l2_device::load_nosignal_picture(void* address, size_t size) {
    // Only a file that is there is loaded; its rows go into the pool's layout.
    const std::string name = nosignal_file_name(path_);
    if (access(name.c_str(), F_OK) != 0) return;
    int n = load_nosignal_into_buffer(name, fourcc_, width_, height_, static_cast<uint8_t*>(address), size);
    printf("load yuv:%d\n", n);
}

// ---- life of a capture run ---------------------------------------------------------

int v4l2_device::init(bool no_signal) {
    no_signal_ = no_signal;
    // Comes before the node set-up, which needs the pitch and frame size computed here.
    init_pix_pool();
    if (!no_signal_) {
        open_device(path_);
        node_.memory = V4L2_MEMORY_DMABUF;
        node_.bytesperline = static_cast<uint32_t>(pitch_);
        node_.sizeimage = static_cast<uint32_t>(frame_size_);
    }
    {
        std::lock_guard<std::mutex> g(buffers_lock_);
        node_.addresses.clear();
        node_.dmabufs.clear();
        node_.lengths.clear();
        // Pictures and DMA descriptors are appended in step, which makes buffer i of the node
        // picture i of buffers_. On an early return the pictures already taken stay in buffers_
        // until stop() or the destructor.
        for (int i = 0; i < buffer_count; ++i) {
            pool_buffer b;
            if (!get_pool_buffer(b)) return -ENOMEM;
            buffers_.push_back(b);
            if (!no_signal_) {
                node_.dmabufs.push_back(b.dmabuf);
                node_.addresses.push_back(b.address);
                node_.lengths.push_back(0);
            } else if (i == 0 && b.address) {
                // Only the first picture is filled, because capture_step() sends no other one
                // without a signal.
                load_nosignal_picture(b.address, static_cast<size_t>(frame_size_));
            }
        }
        if (!no_signal_) node_.buffer_count = static_cast<uint32_t>(node_.dmabufs.size());
    }
    if (no_signal_) return 0;
    // V4L2 wants the format fixed before buffers are requested, and buffers requested before they
    // are queued. The loop reads buffer_count afterwards because request_buffers() may have
    // changed it.
    int r = set_format();
    if (r < 0) return r;
    request_buffers();
    for (uint32_t i = 0; i < node_.buffer_count; ++i) queue_buffer(i);
    return 0;
}

int v4l2_device::start() {
    if (no_signal_) return 0;
    return set_streaming(true);
}

// Returns the buffer index, or a negative value when no picture came; without a signal it returns
// 0.
int v4l2_device::capture_step() {
    if (no_signal_) {
        // Paces the still picture: 30 frames per second give a period of 33333 us, so 10000 us
        // after the last one it sleeps 33333 - 10000 - 50 = 23283 us. A rate of 0 means no pacing.
        int64_t period = frame_rate_ > 0 ? 1000000 / frame_rate_ : 0;
        auto now = std::chrono::steady_clock::now();
        int64_t since = std::chrono::duration_cast<std::chrono::microseconds>(now - last_send_).count();
        if (since < period) {
            int64_t rest = period - since - 50;
            if (rest > 0) sleep_us(rest);
        }
        last_send_ = std::chrono::steady_clock::now();
        if (sink && !buffers_.empty()) {
            // Counted before the hand-over, since the picture may be released before
            // encode_frame() returns. A refusal takes the count back.
            in_flight_.fetch_add(1);
            int64_t sent_us = std::chrono::duration_cast<std::chrono::microseconds>(last_send_.time_since_epoch()).count();
            if (sink->encode_frame(buffers_[0].picture.get(), sent_us) != 0) in_flight_.fetch_sub(1);
        }
        return 0;
    }
    int index = dequeue_buffer();
    if (index < 0) return index;
    // The driver may grant more buffers than there are pictures, so the index is checked before
    // use.
    if (static_cast<size_t>(index) >= buffers_.size()) {
        printf("%s: dequeued buffer %d has no picture\n", path_.c_str(), index);
        return -1;
    }
    if (sink) {
        in_flight_.fetch_add(1);
        // A refused picture goes back to the node at once, or the node would
        // run out of buffers.
        if (sink->encode_frame(buffers_[index].picture.get(), captured_us_) != 0) {
            in_flight_.fetch_sub(1);
            queue_buffer(static_cast<uint32_t>(index));
        }
    }
    return index;
}

// Finds the buffer by the picture's address. After stop() has emptied buffers_, a late release
// matches nothing and leaves the count alone.
void v4l2_device::release_buffer(const AL_TBuffer* picture) {
    std::lock_guard<std::mutex> g(buffers_lock_);
    for (size_t i = 0; i < buffers_.size(); ++i) {
        if (buffers_[i].picture.get() != picture) continue;
        in_flight_.fetch_sub(1);
        if (!no_signal_) queue_buffer(static_cast<uint32_t>(i));
    }
}

void v4l2_device::stop() {
    if (sink) sink->encode_frame(nullptr, 0);
    int left = in_flight_.load();
    // Waits at most 100 times 10 ms, about one second, for the sink to return its pictures, then
    // goes on regardless.
    for (int i = 0; i < 100 && left != 0; ++i) {
        sleep_us(10000);
        left = in_flight_.load();
    }
    if (left != 0) printf("error m_out_buffer_size(%d) != 0", left);
    if (!no_signal_) set_streaming(false);
    // Declared outside the locked block, so the pictures are released after buffers_lock_ is free
    // again.
    std::vector<pool_buffer> dropped;
    {
        std::lock_guard<std::mutex> g(buffers_lock_);
        dropped.swap(buffers_);
    }
}

// ---- node operations ---------------------------------------------------------------

int v4l2_device::open_device(const std::string& path) {
    // Closes a node left from an earlier run, so that repeated init() calls do not leak
    // descriptors.
    close_node();
    node_.fd = devices().open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (node_.fd < 0) {
        node_.fd = -1;
        printf("Can't open device %s\n", path.c_str());
        return -1;
    }
    node_.owned = true;
    printf("Open device %s, fd:%d\n", path.c_str(), node_.fd);
    return node_.fd;
}

// Resetting fd makes a second call harmless; a descriptor not marked as owned is forgotten but not
// closed.
void v4l2_device::close_node() {
    if (node_.fd >= 0 && node_.owned) devices().close(node_.fd);
    node_.fd = -1;
    node_.owned = false;
}

int v4l2_device::set_format() {
    struct v4l2_format fmt;
    memset(&fmt, 0, sizeof fmt);
    fmt.type = node_.buf_type;
    if (devices().ioctl(node_.fd, VIDIOC_G_FMT, &fmt) < 0)
        printf("Can't get format VIDIOC_G_FMT %s (%d)\n", strerror(errno), errno);
    // The current format is read only to report a failure; the request is built from zero, with
    // nothing carried over.
    memset(&fmt, 0, sizeof fmt);
    fmt.type = node_.buf_type;
    fmt.fmt.pix_mp.width = node_.width;
    fmt.fmt.pix_mp.height = node_.height;
    fmt.fmt.pix_mp.pixelformat = node_.pixelformat;
    fmt.fmt.pix_mp.field = V4L2_FIELD_ANY;
    fmt.fmt.pix_mp.num_planes = static_cast<uint8_t>(node_.plane_count);
    fmt.fmt.pix_mp.plane_fmt[0].sizeimage = node_.sizeimage;
    fmt.fmt.pix_mp.plane_fmt[0].bytesperline = node_.bytesperline;
    int r = devices().ioctl(node_.fd, VIDIOC_S_FMT, &fmt);
    if (r < 0) {
        // Saved at once, because later calls may overwrite errno.
        int e = errno;
        printf("Can't set format VIDIOC_S_FMT %s (%d), %d x %d\n", strerror(e), e, static_cast<int>(node_.width),
               static_cast<int>(node_.height));
        return r;
    }
    printf("Video %s format set Stride %u, buffer size %u forcc:%s\n", node_.name.c_str(),
           fmt.fmt.pix_mp.plane_fmt[0].bytesperline, fmt.fmt.pix_mp.plane_fmt[0].sizeimage,
           media_bus_code_name(node_.pixelformat));
    return 0;
}

int v4l2_device::request_buffers() {
    struct v4l2_requestbuffers rb;
    memset(&rb, 0, sizeof rb);
    rb.count = node_.buffer_count;
    rb.type = node_.buf_type;
    rb.memory = node_.memory;
    int r = devices().ioctl(node_.fd, VIDIOC_REQBUFS, &rb);
    if (r < 0) {
        printf("Can't request buffers VIDIOC_REQBUFS %s (%d)\n", strerror(errno), errno);
        return r;
    }
    // The driver writes the number it granted into rb.count. The lists follow it, with null, 0 and
    // -1 marking entries that have no memory of ours.
    if (rb.count != node_.buffer_count) {
        printf("error m_numbuf(%d) != rb.count(%d)\n", static_cast<int>(node_.buffer_count), static_cast<int>(rb.count));
        node_.buffer_count = rb.count;
        node_.addresses.resize(rb.count, nullptr);
        node_.lengths.resize(rb.count, 0);
        node_.dmabufs.resize(rb.count, -1);
    }
    printf("%u buffers requested.\n", rb.count);
    for (uint32_t i = 0; i < node_.buffer_count; ++i) {
        struct v4l2_buffer buf;
        struct v4l2_plane planes[VIDEO_MAX_PLANES];
        memset(&buf, 0, sizeof buf);
        memset(planes, 0, sizeof planes);
        buf.index = i;
        buf.type = node_.buf_type;
        buf.memory = node_.memory;
        buf.length = node_.plane_count;
        buf.m.planes = planes;
        r = devices().ioctl(node_.fd, VIDIOC_QUERYBUF, &buf);
        if (r < 0) {
            printf("Can't query buffers VIDIOC_QUERYBUF %u: %s (%d).\n", i, strerror(errno), errno);
            return r;
        }
        // Only buffers owned by the driver are mapped; init() selects DMA buffers, whose memory
        // comes from the pool.
        if (node_.memory == V4L2_MEMORY_MMAP) {
            void* a = devices().mmap(nullptr, planes[0].length, PROT_READ | PROT_WRITE, MAP_SHARED, node_.fd,
                                     planes[0].m.mem_offset);
            if (a == MAP_FAILED) {
                printf("Can't mmap buffers %u: %s (%d).\n", i, strerror(errno), errno);
                return -1;
            }
            node_.addresses[i] = a;
            node_.lengths[i] = planes[0].length;
        }
    }
    return 0;
}

int v4l2_device::queue_buffer(uint32_t index) {
    struct v4l2_buffer buf;
    struct v4l2_plane planes[VIDEO_MAX_PLANES];
    memset(&buf, 0, sizeof buf);
    memset(planes, 0, sizeof planes);
    // An index without a DMA buffer yields -1 instead of reading past the list.
    int dmabuf = index < node_.dmabufs.size() ? node_.dmabufs[index] : -1;
    buf.index = index;
    buf.type = node_.buf_type;
    buf.memory = node_.memory;
    buf.length = node_.plane_count;
    buf.m.planes = planes;
    planes[0].bytesused = node_.sizeimage;
    planes[0].length = node_.sizeimage;
    // m is a union, so the descriptor is written only when the memory type says that it is read.
    if (node_.memory == V4L2_MEMORY_DMABUF) planes[0].m.fd = dmabuf;
    int r = devices().ioctl(node_.fd, VIDIOC_QBUF, &buf);
    if (r < 0) printf("Can't queue %d buffer: %s (%d) %d.\n", static_cast<int>(index), strerror(errno), errno, dmabuf);
    return r;
}

// Positive means ready, 0 that a second passed, negative an error. The set and the timeout are
// rebuilt on each pass because select() modifies both.
int v4l2_device::wait_ready() {
    for (;;) {
        fd_set read_set;
        FD_ZERO(&read_set);
        // FD_SET with a descriptor outside this range would write beyond the set.
        if (node_.fd < 0 || node_.fd >= FD_SETSIZE) return -1;
        FD_SET(node_.fd, &read_set);
        struct timeval timeout = {1, 0};
        int r = devices().select(node_.fd + 1, &read_set, nullptr, nullptr, &timeout);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) puts("select timeout");
        else if (r < 0) printf("select %s %d\n", strerror(errno), errno);
        return r;
    }
}

int v4l2_device::dequeue_buffer() {
    // A timeout counts as failure too, so the capture loop gets control back about once a second
    // when no pictures arrive.
    if (wait_ready() <= 0) return -1;
    struct v4l2_buffer buf;
    struct v4l2_plane planes[VIDEO_MAX_PLANES];
    memset(&buf, 0, sizeof buf);
    memset(planes, 0, sizeof planes);
    buf.type = node_.buf_type;
    buf.memory = node_.memory;
    buf.length = node_.plane_count;
    buf.m.planes = planes;
    int r = devices().ioctl(node_.fd, VIDIOC_DQBUF, &buf);
    if (r < 0) {
        // EIO is still returned as a failure, only without a message.
        if (errno != EIO) printf("Can't dequeue buffer: %s (%d).\n", strerror(errno), errno);
        return r;
    }
    // The driver's timestamp in microseconds: 12 s and 345678 us become 12345678. capture_step()
    // passes it on with the picture.
    captured_us_ = static_cast<int64_t>(buf.timestamp.tv_sec) * 1000000 + buf.timestamp.tv_usec;
    return static_cast<int>(buf.index);
}

int v4l2_device::set_streaming(bool on) {
    int type = static_cast<int>(node_.buf_type);
    int r;
    if (on) {
        puts("VIDIOC_STREAMON");
        // The result is only printed; streaming is started whatever it says.
        printf("is_buffer_ready: %d\n", wait_ready());
        r = devices().ioctl(node_.fd, VIDIOC_STREAMON, &type);
    } else {
        puts("VIDIOC_STREAMOFF");
        r = devices().ioctl(node_.fd, VIDIOC_STREAMOFF, &type);
    }
    if (r < 0)
        fprintf(stderr, "Can't %s streaming: %s (error=%d). fd:%d type:%d\n", on ? "start" : "stop", strerror(errno),
                errno, node_.fd, type);
    return r;
}

/*
 * Plays a V4L2 capture driver in user space. Buffers move from queued_ (QBUF) through the producer
 * thread, which draws a frame into each, to done_ (DQBUF), and the eventfd that serves as
 * descriptor counts the done ones. The application sets a format, requests buffers, queues them
 * and starts the stream; format and buffers stay fixed while the thread runs, which lets it draw
 * without the lock. Everything else that ioctls and thread share is guarded by lock_, with wake_
 * signalling a stop, a finished frame or a change of inputs.
 */
#include "platform/sim/capture_node.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/sim/sim_inputs.h"
#include "platform/sim/sim_osd.h"
#include "platform/thread_names.h"
#include "platform/vcu/al_pixmap.h"

namespace {

constexpr uint32_t k_pix_xy10 = v4l2_fourcc('X', 'Y', '1', '0');
constexpr uint32_t k_pix_xv15 = v4l2_fourcc('X', 'V', '1', '5');
constexpr uint32_t k_pix_xv20 = v4l2_fourcc('X', 'V', '2', '0');

const uint32_t k_formats[] = {V4L2_PIX_FMT_GREY, k_pix_xy10, V4L2_PIX_FMT_NV12, k_pix_xv15, V4L2_PIX_FMT_NV16,
                              k_pix_xv20};

// Zero means unsupported, which set_format() answers with NV12. A new format needs an entry both
// here and in k_formats, or it is enumerated but cannot be set.
TFourCC to_fourcc(uint32_t pix) {
    switch (pix) {
        case V4L2_PIX_FMT_GREY: return FOURCC_Y800;
        case k_pix_xy10: return FOURCC_XV10;
        case V4L2_PIX_FMT_NV12: return FOURCC_NV12;
        case k_pix_xv15: return FOURCC_XV15;
        case V4L2_PIX_FMT_NV16: return FOURCC_NV16;
        case k_pix_xv20: return FOURCC_XV20;
        default: return 0;
    }
}

int fail(int e) {
    errno = e;
    return -1;
}

}  // namespace

// Goes through set_format() like an application would, so fmt_ and pattern_ are already consistent
// if streaming starts without an S_FMT. The zero bytesperline and sizeimage are filled in there.
sim_capture_node::sim_capture_node(int chain) : chain_(chain) {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    f.fmt.pix_mp.width = 1920;
    f.fmt.pix_mp.height = 1080;
    f.fmt.pix_mp.pixelformat = V4L2_PIX_FMT_NV12;
    set_format(&f, true);
    listener_ = sim_inputs::instance().add_listener([this] { wake_.notify_all(); });
}

// The listener goes first because its callback captures this. The thread is then joined before the
// buffers are unmapped, since it draws into them without holding the lock.
sim_capture_node::~sim_capture_node() {
    sim_inputs::instance().remove_listener(listener_);
    std::unique_lock<std::mutex> g(lock_);
    stream_off_locked(g);
    release_buffers_locked();
}

uint64_t sim_capture_node::frames_delivered() const {
    std::lock_guard<std::mutex> g(lock_);
    return delivered_;
}

uint64_t sim_capture_node::frames_dropped() const {
    std::lock_guard<std::mutex> g(lock_);
    return dropped_;
}

int sim_capture_node::open(int flags) {
    // In semaphore mode a read takes 1 off the counter instead of clearing it, so after three
    // frames and one DQBUF the descriptor still polls readable for the other two. The eventfd
    // itself is non-blocking so that the drain in stream_off_locked() ends; whether DQBUF blocks
    // is decided separately by nonblocking_.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> g(lock_);
    fds_.push_back(fd);
    if (flags & O_NONBLOCK) nonblocking_.push_back(fd);
    return fd;
}

void sim_capture_node::on_close(int fd) {
    std::unique_lock<std::mutex> g(lock_);
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
    nonblocking_.erase(std::remove(nonblocking_.begin(), nonblocking_.end(), fd), nonblocking_.end());
    // Closing the owning descriptor ends the stream and frees the buffers; closing another one
    // leaves them alone. The descriptor must still be open here, because stopping the stream reads
    // from it.
    if (fd == owner_) {
        stream_off_locked(g);
        release_buffers_locked();
        owner_ = -1;
    }
}

// Frames travel only through queued dmabufs, so the read, write and mmap ways of V4L2 are refused.
ssize_t sim_capture_node::read(int, void*, size_t) { return fail(EINVAL); }
ssize_t sim_capture_node::write(int, const void*, size_t) { return fail(EINVAL); }
void* sim_capture_node::mmap(void*, size_t, int, int, int, off_t) {
    errno = EINVAL;
    return MAP_FAILED;
}

// Adjusts the request to what the node can do and writes the result back to the caller, also for
// TRY_FMT, which stops before anything is stored.
int sim_capture_node::set_format(v4l2_format* f, bool apply) {
    if (!f || f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) return fail(EINVAL);
    v4l2_pix_format_mplane& p = f->fmt.pix_mp;
    TFourCC fourcc = to_fourcc(p.pixelformat);
    if (!fourcc) {
        p.pixelformat = V4L2_PIX_FMT_NV12;
        fourcc = FOURCC_NV12;
    }
    // Clamped to 64..4096 and rounded down to even, as 4:2:0 chroma needs: 1921 becomes 1920, and
    // 10 becomes 64.
    uint32_t w = std::min<uint32_t>(std::max<uint32_t>(p.width, 64), 4096) & ~1u;
    uint32_t h = std::min<uint32_t>(std::max<uint32_t>(p.height, 64), 4096) & ~1u;
    uint8_t depth = AL_GetBitDepth(fourcc);
    uint32_t bpl = p.plane_fmt[0].bytesperline;
    // A line length that can hold the packed pixels is kept as asked, even if larger than needed;
    // a shorter one, such as 0, is replaced by the aligned minimum. The picture size below follows
    // from the result, and a larger sizeimage from the caller is kept as well.
    if (bpl < static_cast<uint32_t>(AL_GetRasterLineBytes(static_cast<int>(w), depth)))
        bpl = static_cast<uint32_t>(AL_GetMinPitch(static_cast<int>(w), depth, AL_FB_RASTER, AL_ENC_BURST_ALIGNMENT));
    uint32_t size = std::max<uint32_t>(p.plane_fmt[0].sizeimage,
                                       static_cast<uint32_t>(AL_GetPictureSize(fourcc, static_cast<int>(bpl), static_cast<int>(h))));
    p.width = w;
    p.height = h;
    p.field = V4L2_FIELD_NONE;
    p.num_planes = 1;
    p.colorspace = V4L2_COLORSPACE_REC709;
    p.plane_fmt[0].bytesperline = bpl;
    p.plane_fmt[0].sizeimage = size;
    memset(p.plane_fmt[0].reserved, 0, sizeof p.plane_fmt[0].reserved);
    if (!apply) return 0;
    // Existing buffers were checked and mapped for the current sizeimage, so the format can change
    // only after REQBUFS with count 0 or a close has released them.
    if (!buffers_.empty()) return fail(EBUSY);
    // The pattern is configured before fmt_ is stored, so a refused format does not become the one
    // G_FMT reports.
    if (!pattern_.configure(fourcc, static_cast<int>(w), static_cast<int>(h), static_cast<int>(bpl), size))
        return fail(EINVAL);
    fmt_ = p;
    return 0;
}

void sim_capture_node::release_buffers_locked() {
    for (buffer& b : buffers_)
        if (b.map) munmap(b.map, b.map_len);
    buffers_.clear();
    queued_.clear();
    done_.clear();
}

// Replaces the whole buffer set: old mappings go even when the new count is the same. A count of
// 40 comes back as 32, and a count of 0 just frees the buffers and gives up ownership.
int sim_capture_node::request_buffers(int fd, v4l2_requestbuffers* r) {
    if (!r || r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) return fail(EINVAL);
    if (r->memory != V4L2_MEMORY_DMABUF) return fail(EINVAL);
    if (streaming_) return fail(EBUSY);
    if (owner_ >= 0 && owner_ != fd && !buffers_.empty()) return fail(EBUSY);
    release_buffers_locked();
    uint32_t count = std::min<uint32_t>(r->count, 32);
    buffers_.resize(count);
    // The owner's eventfd is the one that gets signalled, so an application has to select() on the
    // descriptor that made this request.
    owner_ = count ? fd : -1;
    r->count = count;
    r->capabilities = V4L2_BUF_CAP_SUPPORTS_DMABUF;
    return 0;
}

// Shared by QUERYBUF, QBUF and DQBUF. The caller's planes pointer is kept and filled through.
void sim_capture_node::fill_buffer_info(const buffer& b, int index, v4l2_buffer* out) const {
    v4l2_plane* planes = out->m.planes;
    out->index = static_cast<uint32_t>(index);
    out->type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    out->memory = V4L2_MEMORY_DMABUF;
    out->field = V4L2_FIELD_NONE;
    out->sequence = b.sequence;
    out->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | (b.queued ? V4L2_BUF_FLAG_QUEUED : 0u) |
                 (b.done ? V4L2_BUF_FLAG_DONE : 0u);
    // Split into whole seconds and microseconds, rounded down: 1500250999 ns gives 1 s and 500250
    // us.
    out->timestamp.tv_sec = b.time_ns / 1000000000;
    out->timestamp.tv_usec = (b.time_ns % 1000000000) / 1000;
    out->length = 1;
    if (planes) {
        planes[0].length = fmt_.plane_fmt[0].sizeimage;
        planes[0].bytesused = b.done ? fmt_.plane_fmt[0].sizeimage : 0;
        planes[0].m.fd = b.fd;
        planes[0].data_offset = 0;
    }
}

int sim_capture_node::query_buffer(v4l2_buffer* b) {
    if (!b || b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE || !b->m.planes || b->length < 1) return fail(EINVAL);
    if (b->index >= buffers_.size()) return fail(EINVAL);
    fill_buffer_info(buffers_[b->index], static_cast<int>(b->index), b);
    return 0;
}

// Works before STREAMON as well as during it; the producer takes buffers in the order queued here.
// The buffer counts as queued only at the end, so a failure on the way leaves it with the
// application.
int sim_capture_node::queue_buffer(v4l2_buffer* b) {
    if (!b || b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE || b->memory != V4L2_MEMORY_DMABUF || !b->m.planes ||
        b->length < 1)
        return fail(EINVAL);
    if (b->index >= buffers_.size()) return fail(EINVAL);
    buffer& x = buffers_[b->index];
    // Refuses a buffer the node still holds. queued stays set while the producer draws, so a
    // buffer already taken off queued_ is refused too.
    if (x.queued || x.done) return fail(EINVAL);
    if (sim_inputs::instance().take_qbuf_fault(chain_)) return fail(EINVAL);
    int fd = b->m.planes[0].m.fd;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return fail(EBADF);
    size_t need = fmt_.plane_fmt[0].sizeimage;
    if (static_cast<size_t>(st.st_size) < need) return fail(EINVAL);
    // The mapping is reused when the same dmabuf comes round again, which saves an mmap() per
    // frame. The number alone is not enough: a closed descriptor's number can be given to another
    // file, and the inode tells them apart.
    if (!x.map || x.fd != fd || x.inode != st.st_ino || x.map_len < need) {
        if (x.map) munmap(x.map, x.map_len);
        // Cleared before the new mmap() so that a failure does not leave a pointer that would be
        // unmapped a second time.
        x.map = nullptr;
        void* p = ::mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return fail(EINVAL);
        x.map = static_cast<uint8_t*>(p);
        x.map_len = need;
        x.fd = fd;
        x.inode = st.st_ino;
    }
    x.queued = true;
    queued_.push_back(static_cast<int>(b->index));
    fill_buffer_info(x, static_cast<int>(b->index), b);
    return 0;
}

int sim_capture_node::dequeue_buffer(int fd, v4l2_buffer* b) {
    if (!b || b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE || b->memory != V4L2_MEMORY_DMABUF || !b->m.planes ||
        b->length < 1)
        return fail(EINVAL);
    std::unique_lock<std::mutex> g(lock_, std::adopt_lock);  // unlocked on return
    bool nonblock = std::find(nonblocking_.begin(), nonblocking_.end(), fd) != nonblocking_.end();
    // Finished frames are handed out first; only with none left do the stream state and the
    // non-blocking flag matter. A sleeping caller is released by the last notify in
    // stream_off_locked(), finds streaming_ false and gets EINVAL.
    while (done_.empty()) {
        if (!streaming_) return fail(EINVAL);
        if (nonblock) return fail(EAGAIN);
        wake_.wait(g);
    }
    int index = done_.front();
    done_.pop_front();
    uint64_t one;
    // Takes one count off so the eventfd stays in step with done_. The :: is needed, as this
    // class's own read() just fails.
    if (owner_ >= 0) (void)!::read(owner_, &one, sizeof one);
    buffer& x = buffers_[static_cast<size_t>(index)];
    // Clearing done lets the application queue the buffer again. fill_buffer_info() then reports
    // it as empty, so bytesused and the DONE flag are put back afterwards.
    x.done = false;
    fill_buffer_info(x, index, b);
    b->m.planes[0].bytesused = fmt_.plane_fmt[0].sizeimage;
    b->flags |= V4L2_BUF_FLAG_DONE;
    return 0;
}

int sim_capture_node::stream_on(int fd) {
    if (buffers_.empty() || fd != owner_) return fail(EINVAL);
    // A second STREAMON succeeds without a second thread; assigning over a running std::thread
    // would terminate the program.
    if (streaming_) return 0;
    streaming_ = true;
    stop_ = false;
    producer_ = std::thread([this] { produce(); });
    return 0;
}

// Needs lock_ held through g, and returns with it held again, but lets go of it in between. Also
// works on a stopped node, where it only resets the queues.
void sim_capture_node::stream_off_locked(std::unique_lock<std::mutex>& g) {
    if (producer_.joinable()) {
        stop_ = true;
        wake_.notify_all();
        std::thread t = std::move(producer_);
        // The producer needs lock_ to see stop_ and leave its loop, so joining with the lock held
        // would deadlock. A frame being drawn is still finished, and is then discarded below.
        g.unlock();
        t.join();
        g.lock();
    }
    streaming_ = false;
    for (buffer& b : buffers_) b.queued = b.done = false;
    queued_.clear();
    done_.clear();
    if (owner_ >= 0) {
        uint64_t v;
        // Empties the counter one by one until the read fails with EAGAIN, so the descriptor does
        // not poll readable for frames that were discarded.
        while (::read(owner_, &v, sizeof v) > 0) {
        }
    }
    wake_.notify_all();
}

// Each round picks the next slot of the media clock, sleeps until it is due, then fills a buffer
// or drops the frame. Slots are computed from the epoch instead of by adding intervals, so
// rounding does not build up and chains at one rate share the same slots.
void sim_capture_node::produce() {
    name_this_thread(("sim_capture" + std::to_string(chain_)).c_str());
    sim_inputs& in = sim_inputs::instance();
    const int64_t epoch = sim_media_epoch_ns();
    int64_t last = -1;
    std::unique_lock<std::mutex> g(lock_);
    while (!stop_) {
        int num = 30, den = 1;
        // The lock is let go while sim_inputs is asked, so ioctls can run meanwhile. Rate, source
        // and busy state are read before the sleep, the plugged state after it.
        g.unlock();
        in.chain_rate(chain_, num, den);
        sim_input source = in.chain_input(chain_);
        bool busy = in.picture() == sim_picture::busy;
        g.lock();
        if (num <= 0 || den <= 0) num = 30, den = 1;
        // Frame n is due at epoch + n * den / num seconds.
        int64_t now = sim_monotonic_ns();
        // The next slot after now: at 30/1 and 1.01 s past the epoch, 30.3 rounds down to 30, plus
        // 1 gives frame 31, due at 1.033 s. 128 bits are needed, as with num 60000 the product
        // would overflow 64 bits after about 43 hours.
        int64_t n = static_cast<int64_t>(static_cast<__int128>(now - epoch) * num / (static_cast<__int128>(den) * 1000000000)) + 1;
        // A thread that ran late still fills the slots it missed, each with
        // its own picture and time, as capture hardware fills them on the
        // input's clock; a slot without a queued buffer is dropped below.
        // Up to a second of them: after a longer gap (a new rate) it starts
        // afresh.
        if (last >= 0 && n > last + 1 && n - last <= (num + den - 1) / den) n = last + 1;
        // Due times are rounded down, so a thread waking exactly on time can compute the same slot
        // again: frame 1 is due at 33333333 ns, which gives 1 once more. This moves it on to 2.
        if (n <= last) n = last + 1;
        int64_t due = epoch + static_cast<int64_t>(static_cast<__int128>(n) * den * 1000000000 / num);
        auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due));
        // steady_clock is CLOCK_MONOTONIC on Linux.
        if (wake_.wait_until(g, deadline, [&] { return stop_; })) break;
        if (sim_monotonic_ns() < due) continue;  // woken early (rate change): plan again
        last = n;
        g.unlock();
        sim_video_format fmt = in.format(source);
        g.lock();
        // STREAMOFF may have come while the lock was released for the format query.
        if (stop_) break;
        // An unplugged slot counts neither as delivered nor as dropped, but last has moved on, so
        // numbering keeps to the clock.
        if (!fmt.plugged) continue;
        if (queued_.empty()) {
            ++dropped_;
            g.unlock();
            in.count_frame(chain_, false);
            g.lock();
            continue;
        }
        int index = queued_.front();
        queued_.pop_front();
        buffer& b = buffers_[static_cast<size_t>(index)];
        test_pattern_frame tf;
        tf.number = static_cast<uint64_t>(n);
        int64_t second = static_cast<int64_t>(static_cast<__int128>(n) * den / num);
        int64_t before = static_cast<int64_t>(static_cast<__int128>(n - 1) * den / num);
        // True for the first frame of each whole second: at 30/1, frame 30 gives 1 against 0 for
        // frame 29, while frame 31 gives 1 against 1.
        tf.flash = second != before;
        tf.source = source == sim_input::sdi ? 1 : 0;
        tf.busy = busy;
        uint8_t* dst = b.map;
        // Rendering runs unlocked; the buffers cannot go while this thread
        // runs (stream-off joins it first).
        g.unlock();
        if (dst) {
            pattern_.render(tf, dst);
            blend_osd(dst);
        }
        in.count_frame(chain_, true);
        g.lock();
        b.queued = false;
        b.done = true;
        // Counts filled buffers only and runs on across restarts, so a dropped frame shows as a
        // gap in the timestamps, not in the sequence.
        b.sequence = sequence_++;
        // The slot's time, not the moment drawing ended, so timestamps stay evenly spaced when the
        // thread runs late.
        b.time_ns = due;
        done_.push_back(index);
        ++delivered_;
        if (owner_ >= 0) {
            uint64_t one = 1;
            (void)!::write(owner_, &one, sizeof one);
        }
        wake_.notify_all();
    }
}

// The OSD plane of this chain, when the board has one, overlays its areas.
void sim_capture_node::blend_osd(uint8_t* dst) const {
    // Looked up for each frame, so a plane added or removed later is noticed, and the shared
    // pointer keeps it alive during the blend. The cast gives null when there is no such device or
    // it is of another type. fmt_ is read without the lock, which holds because it cannot change
    // while buffers exist.
    auto plane = std::dynamic_pointer_cast<sim_osd_plane>(board().device("/dev/osd" + std::to_string(chain_)));
    if (!plane) return;
    sim_picture_layout layout;
    layout.fourcc = to_fourcc(fmt_.pixelformat);
    layout.width = static_cast<int>(fmt_.width);
    layout.height = static_cast<int>(fmt_.height);
    layout.pitch = static_cast<int>(fmt_.plane_fmt[0].bytesperline);
    layout.chroma_offset = pattern_.chroma_offset();
    plane->blend(layout, dst);
}

int sim_capture_node::ioctl(int fd, unsigned long request, void* arg) {
    if (!arg) return fail(EFAULT);
    if (request == VIDIOC_DQBUF) {
        lock_.lock();  // adopted and released by dequeue_buffer
        return dequeue_buffer(fd, static_cast<v4l2_buffer*>(arg));
    }
    std::unique_lock<std::mutex> g(lock_);
    switch (request) {
        case VIDIOC_QUERYCAP: {
            auto* c = static_cast<v4l2_capability*>(arg);
            memset(c, 0, sizeof *c);
            snprintf(reinterpret_cast<char*>(c->driver), sizeof c->driver, "sim-capture");
            snprintf(reinterpret_cast<char*>(c->card), sizeof c->card, "video chain %d", chain_);
            snprintf(reinterpret_cast<char*>(c->bus_info), sizeof c->bus_info, "platform:vcap%d", chain_);
            c->device_caps = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
            c->capabilities = c->device_caps | V4L2_CAP_DEVICE_CAPS;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* e = static_cast<v4l2_fmtdesc*>(arg);
            // The EINVAL past index 5 is how an enumerating application learns that the list has
            // ended.
            if (e->type != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE || e->index >= sizeof k_formats / sizeof k_formats[0])
                return fail(EINVAL);
            e->pixelformat = k_formats[e->index];
            e->flags = 0;
            snprintf(reinterpret_cast<char*>(e->description), sizeof e->description, "%s",
                     AL_FourCCName(to_fourcc(e->pixelformat)));
            return 0;
        }
        case VIDIOC_G_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) return fail(EINVAL);
            f->fmt.pix_mp = fmt_;
            return 0;
        }
        case VIDIOC_S_FMT: return set_format(static_cast<v4l2_format*>(arg), true);
        case VIDIOC_TRY_FMT: return set_format(static_cast<v4l2_format*>(arg), false);
        case VIDIOC_REQBUFS: return request_buffers(fd, static_cast<v4l2_requestbuffers*>(arg));
        case VIDIOC_QUERYBUF: return query_buffer(static_cast<v4l2_buffer*>(arg));
        case VIDIOC_QBUF: return queue_buffer(static_cast<v4l2_buffer*>(arg));
        case VIDIOC_STREAMON:
            if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) return fail(EINVAL);
            return stream_on(fd);
        case VIDIOC_STREAMOFF:
            if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) return fail(EINVAL);
            // While a descriptor owns the buffers, another cannot stop its stream; with no owner
            // the request succeeds and changes nothing.
            if (fd != owner_ && owner_ >= 0) return fail(EBUSY);
            stream_off_locked(g);
            return 0;
        default: return fail(ENOTTY);
    }
}

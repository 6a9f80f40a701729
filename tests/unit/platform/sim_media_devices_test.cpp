// The simulated board's media devices through the device-I/O seam.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/device_io.h"
#include "platform/sim/sim_board.h"
#include "platform/sim/sim_dma_proxy.h"
#include "platform/sim/sim_inputs.h"
#include "platform/sim/test_pattern.h"
#include "platform/vcu/al_pixmap.h"

namespace {

// Checks the simulated board the way a program would use it, through open, ioctl, select and mmap
// on the device-I/O layer. Text control lines change the shared simulated inputs, and the tests
// then watch the effect on the capture nodes, the audio DMA proxy, the HDMI netlink reports and
// the SDI subdevice. The node helper owns one capture descriptor with its buffers, while set_rate
// and set_switch write the converter and switch devices. Those settings outlive the descriptor
// they were written through, so the fixture resets the inputs around every test.
struct SimMedia : ::testing::Test {
    void SetUp() override { sim_inputs::instance().reset(); }
    void TearDown() override { sim_inputs::instance().reset(); }
};

TEST_F(SimMedia, ControlLinesPlugUnplugAndInjectFaults) {
    sim_inputs& in = sim_inputs::instance();
    EXPECT_TRUE(in.format(sim_input::hdmi).plugged);  // default: HDMI 1080p30
    EXPECT_EQ(in.format(sim_input::hdmi).width, 1920);
    EXPECT_FALSE(in.format(sim_input::sdi).plugged);

    // apply_all takes several control lines separated by semicolons, while apply takes one.
    ASSERT_TRUE(in.apply_all("sdi plug 1920x1080i59.94; hdmi plug 1280x720p60 audio=44100"));
    sim_video_format sdi = in.format(sim_input::sdi);
    EXPECT_TRUE(sdi.plugged && sdi.interlaced);
    // 59.94 is kept as the exact fraction 60000/1001 rather than as a rounded decimal.
    EXPECT_EQ(sdi.rate_num, 60000);
    EXPECT_EQ(sdi.rate_den, 1001);
    EXPECT_EQ(in.format(sim_input::hdmi).audio_rate, 44100);
    ASSERT_TRUE(in.apply("hdmi unplug"));
    EXPECT_FALSE(in.format(sim_input::hdmi).plugged);

    // Arms two refusals for chain 1. Each take on that chain uses one up, so the third returns
    // false, and asking for chain 0 leaves the count alone.
    ASSERT_TRUE(in.apply("fault qbuf 1 2"));
    EXPECT_FALSE(in.take_qbuf_fault(0));
    EXPECT_TRUE(in.take_qbuf_fault(1));
    EXPECT_TRUE(in.take_qbuf_fault(1));
    EXPECT_FALSE(in.take_qbuf_fault(1));

    EXPECT_EQ(in.picture(), sim_picture::bars);
    ASSERT_TRUE(in.apply("picture busy"));
    EXPECT_EQ(in.picture(), sim_picture::busy);
    ASSERT_TRUE(in.apply("picture bars"));
    EXPECT_EQ(in.picture(), sim_picture::bars);

    // Among these are a mode without scan and rate, a zero rate, an odd audio rate, a negative
    // count, an unknown input and a trailing extra word.
    for (const char* bad : {"hdmi plug 1920x1080", "hdmi plug 1920x1080x30", "sdi plug 1920x1080p0",
                            "hdmi plug 1920x1080p30 audio=7", "fault qbuf 2 1", "fault dma -1", "sdi event x",
                            "usb plug", "picture", "picture noise", "picture busy now"}) {
        // A fresh string for each line, so a reason left from the line before cannot satisfy the
        // check.
        std::string why;
        EXPECT_FALSE(in.apply(bad, &why)) << bad;
        EXPECT_FALSE(why.empty());
    }
}

// One capture node opened through the board, with memfd buffers of its own.
struct node {
    device_io& io = devices();
    // Stays -1 until open succeeds, which tells the destructor there is nothing to close.
    int fd = -1;
    // Both come from the node's answer to S_FMT, not from the caller.
    uint32_t size = 0, pitch = 0;
    std::vector<int> bufs;
    // Runs parallel to bufs: entry i maps the memfd in bufs[i].
    std::vector<uint8_t*> maps;

    // The capture descriptor is closed before the buffers go, so the node is finished with them
    // first. Unmapping relies on size still being what open() mapped with, so a node object is
    // opened once.
    ~node() {
        if (fd >= 0) io.close(fd);
        for (size_t i = 0; i < bufs.size(); ++i) {
            munmap(maps[i], size);
            close(bufs[i]);
        }
    }

    void open(int chain, uint32_t pixfmt, int w, int h, int count) {
        fd = io.open(chain ? "/dev/video1" : "/dev/video0", O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
        f.fmt.pix_mp.width = static_cast<uint32_t>(w);
        f.fmt.pix_mp.height = static_cast<uint32_t>(h);
        f.fmt.pix_mp.pixelformat = pixfmt;
        ASSERT_EQ(io.ioctl(fd, VIDIOC_S_FMT, &f), 0);
        // The request left pitch and size at zero, so these are the node's own choices, and the
        // buffers below are made to fit them.
        size = f.fmt.pix_mp.plane_fmt[0].sizeimage;
        pitch = f.fmt.pix_mp.plane_fmt[0].bytesperline;
        v4l2_requestbuffers rb{};
        rb.count = static_cast<uint32_t>(count);
        rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
        rb.memory = V4L2_MEMORY_DMABUF;
        ASSERT_EQ(io.ioctl(fd, VIDIOC_REQBUFS, &rb), 0);
        for (int i = 0; i < count; ++i) {
            int m = memfd_create("buf", MFD_CLOEXEC);
            // A new memfd is empty. It has to grow before it is used, since touching mapped pages
            // beyond the end of a file raises SIGBUS.
            ASSERT_EQ(ftruncate(m, size), 0);
            bufs.push_back(m);
            maps.push_back(static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, m, 0)));
        }
    }

    // Returns the ioctl result instead of asserting, and takes any descriptor for any index,
    // because some tests queue buffers that must be refused.
    int queue(int index, int dmabuf) {
        v4l2_plane plane{};
        plane.m.fd = dmabuf;
        v4l2_buffer vb{};
        vb.index = static_cast<uint32_t>(index);
        vb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
        vb.memory = V4L2_MEMORY_DMABUF;
        vb.m.planes = &plane;
        vb.length = 1;
        return io.ioctl(fd, VIDIOC_QBUF, &vb);
    }

    int stream(bool on) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
        return io.ioctl(fd, on ? VIDIOC_STREAMON : VIDIOC_STREAMOFF, &type);
    }

    // Waits up to `ms` for a filled buffer; its index, or -1.
    int dequeue(int ms, v4l2_buffer* out = nullptr) {
        fd_set r;
        FD_ZERO(&r);
        FD_SET(fd, &r);
        // Splits milliseconds into seconds and microseconds: 2000 becomes {2, 0} and 300 becomes
        // {0, 300000}.
        struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
        // A timeout and a select error both end as -1, so a caller that expects silence cannot
        // tell them apart.
        if (io.select(fd + 1, &r, nullptr, nullptr, &tv) != 1) return -1;
        v4l2_plane plane{};
        v4l2_buffer vb{};
        vb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
        vb.memory = V4L2_MEMORY_DMABUF;
        vb.m.planes = &plane;
        vb.length = 1;
        if (io.ioctl(fd, VIDIOC_DQBUF, &vb) != 0) return -1;
        // A delivered picture must fill the whole negotiated size.
        EXPECT_EQ(plane.bytesused, size);
        if (out) *out = vb;
        return static_cast<int>(vb.index);
    }
};

// Writes the converter's 12-byte record, whose middle word is the output rate that paces the
// chain's capture node. Set it before streaming starts so the first picture already follows it.
void set_rate(int chain, int rate) {
    device_io& io = devices();
    int fd = io.open(chain ? "/dev/fps1" : "/dev/fps0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int32_t w[3] = {30, rate, 1080};
    ASSERT_EQ(io.write(fd, w, sizeof w), 12);
    io.close(fd);
}

// One 32-bit word chooses the inputs of both chains. As the last test shows, 1 puts SDI on both,
// and 3 puts HDMI on chain 0 and SDI on chain 1.
void set_switch(uint32_t v) {
    device_io& io = devices();
    int fd = io.open("/dev/switch", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(io.write(fd, &v, 4), 4);
    io.close(fd);
}

TEST_F(SimMedia, CaptureNodeChecksFormatsAndBuffers) {
    device_io& io = devices();
    int fd = io.open("/dev/video0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;  // single-planar: not this node
    EXPECT_EQ(io.ioctl(fd, VIDIOC_G_FMT, &f), -1);
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    f.fmt.pix_mp.width = 1920;
    f.fmt.pix_mp.height = 1080;
    f.fmt.pix_mp.pixelformat = v4l2_fourcc('X', 'V', '1', '5');
    f.fmt.pix_mp.plane_fmt[0].bytesperline = 100;  // too small: raised to the packed line
    ASSERT_EQ(io.ioctl(fd, VIDIOC_S_FMT, &f), 0);
    // XV15 packs three 10-bit samples into a 32-bit word, so a line of 1920 takes 1920 / 3 * 4 =
    // 2560 bytes.
    EXPECT_EQ(f.fmt.pix_mp.plane_fmt[0].bytesperline, 2560u);
    // 4:2:0 adds half as many chroma lines as luma lines, hence the factor 3 / 2.
    EXPECT_EQ(f.fmt.pix_mp.plane_fmt[0].sizeimage, 2560u * 1080 * 3 / 2);
    EXPECT_EQ(f.fmt.pix_mp.num_planes, 1);
    v4l2_format g{};
    g.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    ASSERT_EQ(io.ioctl(fd, VIDIOC_G_FMT, &g), 0);
    EXPECT_EQ(g.fmt.pix_mp.pixelformat, v4l2_fourcc('X', 'V', '1', '5'));

    v4l2_requestbuffers rb{};
    rb.count = 4;
    rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    rb.memory = V4L2_MEMORY_MMAP;
    EXPECT_EQ(io.ioctl(fd, VIDIOC_REQBUFS, &rb), -1);  // DMABUF only
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    EXPECT_EQ(io.ioctl(fd, VIDIOC_STREAMON, &type), -1);  // no buffers yet
    io.close(fd);

    node n;
    n.open(0, V4L2_PIX_FMT_NV12, 320, 180, 2);
    // An NV12 picture of 320x180 needs at least 320 * 180 * 3 / 2 = 86400 bytes, far more than
    // these 100.
    int small = memfd_create("small", MFD_CLOEXEC);
    ASSERT_EQ(ftruncate(small, 100), 0);
    EXPECT_EQ(n.queue(0, small), -1);  // cannot hold a picture
    EXPECT_EQ(errno, EINVAL);
    close(small);
    EXPECT_EQ(n.queue(5, n.bufs[0]), -1);  // no such index
    // The armed fault is spent by the first attempt, so the same call succeeds on the second. The
    // third then fails for a different reason, as slot 0 is already taken.
    ASSERT_TRUE(sim_inputs::instance().apply("fault qbuf 0 1"));
    EXPECT_EQ(n.queue(0, n.bufs[0]), -1);  // refused once
    EXPECT_EQ(n.queue(0, n.bufs[0]), 0);
    EXPECT_EQ(n.queue(0, n.bufs[0]), -1);  // already queued
    v4l2_format busy{};
    busy.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    busy.fmt.pix_mp.width = 640;
    busy.fmt.pix_mp.height = 360;
    busy.fmt.pix_mp.pixelformat = V4L2_PIX_FMT_NV12;
    // The format is locked while buffers are allocated, because a new picture size would no longer
    // match them.
    EXPECT_EQ(n.io.ioctl(n.fd, VIDIOC_S_FMT, &busy), -1);
    EXPECT_EQ(errno, EBUSY);
}

// Both pictures carry the counter, the flash and the box; the busy one
// changes over its whole area from one frame to the next.
TEST_F(SimMedia, CaptureNodeDeliversTheMovingPictureOnTheMediaClock) {
    for (const char* picture : {"picture bars", "picture busy"}) {
        SCOPED_TRACE(picture);
        bool busy = std::string(picture) == "picture busy";
        ASSERT_TRUE(sim_inputs::instance().apply(picture));
        // Fifty pictures a second puts them 20 ms apart, the step the timestamp check below
        // multiplies by.
        set_rate(0, 50);
        node n;
        n.open(0, V4L2_PIX_FMT_NV12, 320, 180, 3);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(n.queue(i, n.bufs[static_cast<size_t>(i)]), 0);
        ASSERT_EQ(n.stream(true), 0);
        // A second pattern object set up with the node's format, pitch and size. It draws nothing
        // here and only tells where the counter, flash band and box lie.
        test_pattern geometry;
        ASSERT_TRUE(geometry.configure(FOURCC_NV12, 320, 180, static_cast<int>(n.pitch), n.size));
        int flashes = 0;
        // Starts below zero so that picture number 0 passes the first comparison. Numbers may skip
        // but must not repeat or go back.
        int64_t previous = -1;
        std::vector<uint8_t> last;
        // Sixty pictures span 1.2 seconds, more than one media second, so an unbroken run has to
        // contain a flash.
        for (int k = 0; k < 60; ++k) {
            v4l2_buffer vb{};
            int i = n.dequeue(2000, &vb);
            ASSERT_GE(i, 0);
            const uint8_t* y = n.maps[static_cast<size_t>(i)];
            // The frame number drawn into the picture, 32 blocks MSB first.
            uint64_t number = 0;
            // The counter blocks are b pixels square and are sampled at their centre, away from
            // the edges. A bright block is a 1, so a picture numbered 5 ends in bright, dark,
            // bright.
            int b = geometry.counter_block();
            for (int bit = 0; bit < 32; ++bit)
                number = (number << 1) |
                         (y[static_cast<size_t>(geometry.counter_y() + b / 2) * n.pitch + bit * b + b / 2] > 128);
            EXPECT_GT(static_cast<int64_t>(number), previous);
            previous = static_cast<int64_t>(number);
            // Frame n of 50 a second flashes when it opens a media second.
            bool flash = y[static_cast<size_t>(geometry.band_y() + 4) * n.pitch + 4] > 128;
            EXPECT_EQ(flash, number % 50 == 0) << number;
            flashes += flash;
            // The box moves 8 pixels a frame.
            int bx = geometry.box_x(number);
            // Samples two pixels inside the box's corner, so the edge itself does not matter.
            EXPECT_GT(y[static_cast<size_t>(geometry.box_y() + 2) * n.pitch + static_cast<size_t>(bx) + 2], 200);
            // The capture time is the frame's slot on the media clock.
            int64_t t = static_cast<int64_t>(vb.timestamp.tv_sec) * 1000000000 + vb.timestamp.tv_usec * 1000;
            // Picture 3 belongs 60000000 ns after the epoch. The 1000 ns of tolerance covers the
            // timestamp, which carries whole microseconds only.
            EXPECT_NEAR(static_cast<double>(t - sim_media_epoch_ns()), static_cast<double>(number) * 20000000.0, 1000.0);
            // Every strip of 8 luma rows above the counter changes from one
            // frame to the next in the busy picture; above the box none
            // does in the bars.
            if (!last.empty()) {
                // Only whole strips that end at or above the counter are compared, since the
                // counter changes with the picture number in both pictures.
                int changed = 0, strips = 0;
                for (int r = 0; r + 8 <= geometry.counter_y(); r += 8, ++strips)
                    changed += memcmp(&last[static_cast<size_t>(r) * n.pitch], y + static_cast<size_t>(r) * n.pitch,
                                      8 * n.pitch) != 0;
                if (busy) {
                    EXPECT_EQ(changed, strips) << number;
                } else {
                    EXPECT_EQ(memcmp(&last[0], y, static_cast<size_t>(geometry.box_y()) * n.pitch), 0);
                }
            }
            // The rows are copied before the buffer is queued again, because from then on the node
            // may draw over them.
            last.assign(y, y + static_cast<size_t>(geometry.counter_y()) * n.pitch);
            ASSERT_EQ(n.queue(i, n.bufs[static_cast<size_t>(i)]), 0);
        }
        EXPECT_GE(flashes, 1);
        ASSERT_EQ(n.stream(false), 0);
    }
}

TEST_F(SimMedia, NothingArrivesWhileTheChainsInputIsUnplugged) {
    set_rate(0, 100);
    set_rate(1, 100);
    ASSERT_TRUE(sim_inputs::instance().apply_all("hdmi unplug; sdi plug 1280x720p50"));
    // The switch has to be set along with the plugs: chain 0 now waits on the unplugged input
    // while chain 1 has a signal.
    set_switch(3);  // chain 0 HDMI, chain 1 SDI
    node a, b;
    a.open(0, V4L2_PIX_FMT_NV16, 256, 144, 2);
    b.open(1, V4L2_PIX_FMT_NV16, 256, 144, 2);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(a.queue(i, a.bufs[static_cast<size_t>(i)]), 0);
        ASSERT_EQ(b.queue(i, b.bufs[static_cast<size_t>(i)]), 0);
    }
    ASSERT_EQ(a.stream(true), 0);
    ASSERT_EQ(b.stream(true), 0);
    int i = b.dequeue(2000);
    ASSERT_GE(i, 0);  // chain 1 sees the plugged SDI input
    test_pattern geometry;
    ASSERT_TRUE(geometry.configure(FOURCC_NV16, 256, 144, static_cast<int>(b.pitch), b.size));
    // The SDI box is yellow: low U in the chroma plane under it.
    const uint8_t* uv = b.maps[static_cast<size_t>(i)] + geometry.chroma_offset();
    // Searches the box's row for its luma value, 210. Steps of two keep the offset on the first
    // pixel of a chroma pair, where the interleaved plane holds U. NV16 has as many chroma rows as
    // luma rows, so row and offset carry over unchanged.
    int bx = 0;
    for (int x = 0; x + 1 < 256; x += 2)
        if (b.maps[static_cast<size_t>(i)][static_cast<size_t>(geometry.box_y() + 2) * b.pitch + static_cast<size_t>(x)] == 210) {
            bx = x;
            break;
        }
    EXPECT_EQ(uv[static_cast<size_t>(geometry.box_y() + 2) * b.pitch + static_cast<size_t>(bx)], 16);
    // At 100 pictures a second, 300 ms would have room for about 30, so silence here is no matter
    // of timing.
    EXPECT_EQ(a.dequeue(300), -1);  // HDMI unplugged: nothing on chain 0
    // Plugging in is enough to start delivery: chain 0 is still streaming with its two buffers
    // queued, and neither step is repeated.
    ASSERT_TRUE(sim_inputs::instance().apply("hdmi plug 1920x1080p30"));
    EXPECT_GE(a.dequeue(2000), 0);
}

TEST_F(SimMedia, DmaProxyDeliversEachSourceAtItsRate) {
    device_io& io = devices();
    int fd = io.open("/dev/dma_proxy_rx", O_RDWR | O_CLOEXEC);
    ASSERT_GT(fd, 0);
    // The mapping is 0x300000 bytes of data and two control words behind it. Divided by four, that
    // puts the control words at indices 0xC0000 and 0xC0001.
    auto* map = static_cast<uint32_t*>(io.mmap(nullptr, 0x300008, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(map, MAP_FAILED);
    // The transfer length in bytes. A pair is two 32-bit words, so 8192 bytes hold 1024 pairs.
    map[0xC0001] = 8192;
    // Runs one transfer and counts its pairs by source. The even word is the sample and the odd
    // word the source number. The old counts are cleared first, so the map describes the latest
    // transfer alone.
    auto transfer = [&](std::map<uint32_t, int>& counts) {
        uint32_t request = 0;
        ASSERT_EQ(io.ioctl(fd, 0, &request), 0);
        counts.clear();
        for (int i = 0; i < 1024; ++i) ++counts[map[2 * i + 1]];
    };
    std::map<uint32_t, int> counts;
    transfer(counts);
    EXPECT_EQ(map[0xC0000], 0u);
    // HDMI plugged at 48000 Hz: three sources share the 1024 pairs.
    ASSERT_EQ(counts.size(), 3u);
    // 1024 / 3 is not whole, so a source gets 341 or 342 pairs.
    for (uint32_t s : {1u, 2u, 3u}) EXPECT_NEAR(counts[s], 341, 1);

    // Consecutive words of a source are consecutive samples of its tone.
    transfer(counts);
    // Keeps the samples of source 1 in the order they arrived, with the other sources' pairs taken
    // out.
    std::vector<uint32_t> codec1;
    for (int i = 0; i < 1024; ++i)
        if (map[2 * i + 1] == 1) codec1.push_back(map[2 * i]);
    // The tone repeats within a second, so a few words match many places:
    // the words must all follow from one of them (they may cross the start
    // or the end of a second's beep).
    auto follows_from = [&](int64_t k) {
        for (size_t i = 0; i < codec1.size(); ++i)
            if (codec1[i] != sim_dma_proxy::sample_word(1, k + static_cast<int64_t>(i), 48000)) return false;
        return true;
    };
    // Looks for a starting sample within the first 4000 seconds of the tone. The first two words
    // are compared before the full run, which keeps the long search cheap, and it ends at the
    // first match.
    int64_t k0 = -1;
    for (int64_t k = 0; k < 48000 * 4000 && k0 < 0; ++k)
        if (sim_dma_proxy::sample_word(1, k, 48000) == codec1[0] &&
            sim_dma_proxy::sample_word(1, k + 1, 48000) == codec1[1] && follows_from(k))
            k0 = k;
    EXPECT_GE(k0, 0);

    ASSERT_TRUE(sim_inputs::instance().apply_all("hdmi unplug; sdi plug 1920x1080p25"));
    // Two transfers, of which only the second is checked; the first is free to straddle the change
    // of inputs.
    transfer(counts);
    transfer(counts);
    // Source 3 goes away with HDMI and source 0 comes with SDI, so three sources still share the
    // pairs.
    EXPECT_EQ(counts.count(3), 0u);
    EXPECT_NEAR(counts[0], 341, 1);  // SDI embedded audio appears
    // The fault shows in the status word, not in the ioctl, which still returns 0. It lasts for
    // one transfer, and the next clears the word again.
    ASSERT_TRUE(sim_inputs::instance().apply("fault dma 1"));
    transfer(counts);
    EXPECT_NE(map[0xC0000], 0u);
    transfer(counts);
    EXPECT_EQ(map[0xC0000], 0u);
    io.munmap(map, 0x300008);
    io.close(fd);
}

TEST_F(SimMedia, ToneAndBeepShareTheMediaSecondWithTheFlash) {
    // The beep fills the first tenth of each second at every rate.
    for (int rate : {48000, 44100}) {
        // Sample 3 of second 1, which is inside the beep. The line after it looks just past the
        // first tenth: at 48000 Hz the two indices are 48003 and 52803. The mask keeps the low
        // half of the word, one channel's 16 bits.
        int16_t in_beep = static_cast<int16_t>(sim_dma_proxy::sample_word(3, rate + 3, rate) & 0xffff);
        int16_t after = static_cast<int16_t>(sim_dma_proxy::sample_word(3, rate + rate / 10 + 3, rate) & 0xffff);
        EXPECT_NE(in_beep, after);
    }
    // Left and right carry the same sample.
    uint32_t w = sim_dma_proxy::sample_word(1, 12345, 48000);
    EXPECT_EQ(w & 0xffff, w >> 16);
    // Different tones let a listener or a test tell the two sources apart.
    EXPECT_NE(sim_dma_proxy::tone_frequency(1), sim_dma_proxy::tone_frequency(2));
}

TEST_F(SimMedia, HdmiReceiverReportsOverNetlink) {
    device_io& io = devices();
    int fd = io.socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 21);
    ASSERT_GE(fd, 0);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    // A bit mask of multicast groups, set before bind so that the reports reach this socket.
    addr.nl_groups = 0x10;
    ASSERT_EQ(io.bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Waits up to three seconds for one report of 1040 bytes, skips its 16-byte netlink header and
    // copies the first eight payload words.
    auto next = [&](uint32_t* words) {
        uint8_t buf[1040];
        fd_set r;
        FD_ZERO(&r);
        FD_SET(fd, &r);
        struct timeval tv = {3, 0};
        ASSERT_EQ(io.select(fd + 1, &r, nullptr, nullptr, &tv), 1);
        ASSERT_EQ(io.recv(fd, buf, sizeof buf, 0), 1040);
        memcpy(words, buf + 16, 8 * 4);
    };
    uint32_t w[8];
    next(w);
    EXPECT_EQ(w[0], 0u);  // status
    EXPECT_EQ(w[1], 1920u);
    EXPECT_EQ(w[2], 1080u);
    EXPECT_EQ(w[3], 30u);
    EXPECT_EQ(w[6], 48000u);
    ASSERT_TRUE(sim_inputs::instance().apply("hdmi plug 1920x1080i60 audio=44100"));
    // Reports made before the change may still be queued, so the old 1920x1080 ones are read and
    // dropped. The interlaced mode differs from them in height.
    do next(w);
    while (w[1] == 1920 && w[2] == 1080);
    // An interlaced mode is reported by field: 1080 / 2 = 540 lines, at 60 fields a second.
    EXPECT_EQ(w[2], 540u);  // field height
    EXPECT_EQ(w[3], 60u);
    EXPECT_EQ(w[4], 1u);
    EXPECT_EQ(w[6], 44100u);
    ASSERT_TRUE(sim_inputs::instance().apply("hdmi unplug"));
    // The same draining as above; a width of 0 marks the report that follows the unplugging.
    do next(w);
    while (w[1] != 0);
    io.close(fd);
}

TEST_F(SimMedia, SdiReceiverTimingsAndEvents) {
    device_io& io = devices();
    // Opened non-blocking so that DQEVENT fails at once on an empty queue. The check for no event
    // and the draining loop below both depend on it.
    int fd = io.open("/dev/v4l-subdev2", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    v4l2_event_subscription sub{};
    sub.type = V4L2_EVENT_SOURCE_CHANGE;
    ASSERT_EQ(io.ioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &sub), 0);
    // A number in V4L2's driver-private event range. Event types are subscribed one by one, so the
    // structure is reused with only its type changed.
    sub.type = 0x8000201;
    ASSERT_EQ(io.ioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &sub), 0);
    v4l2_dv_timings t{};
    // SDI starts out unplugged, so there is neither a timing nor a frame interval to report yet.
    EXPECT_EQ(io.ioctl(fd, VIDIOC_QUERY_DV_TIMINGS, &t), -1);
    EXPECT_EQ(errno, ENOLCK);
    v4l2_subdev_frame_interval fi{};
    EXPECT_EQ(io.ioctl(fd, VIDIOC_SUBDEV_G_FRAME_INTERVAL, &fi), -1);
    EXPECT_EQ(errno, EINVAL);
    v4l2_event ev{};
    EXPECT_EQ(io.ioctl(fd, VIDIOC_DQEVENT, &ev), -1);  // none yet

    ASSERT_TRUE(sim_inputs::instance().apply_all("sdi plug 1920x1080i59.94; sdi event underflow; sdi crc 7"));
    std::vector<uint32_t> seen;
    while (io.ioctl(fd, VIDIOC_DQEVENT, &ev) == 0) seen.push_back(ev.type);
    // Plugging in and the underflow raise one event each, in that order. The CRC line raises none
    // and is read through a control instead.
    EXPECT_EQ(seen, (std::vector<uint32_t>{V4L2_EVENT_SOURCE_CHANGE, 0x8000201}));
    ASSERT_EQ(io.ioctl(fd, VIDIOC_QUERY_DV_TIMINGS, &t), 0);
    EXPECT_EQ(t.bt.width, 1920u);
    // The timings give the full frame height even for an interlaced signal, unlike the HDMI report
    // with its field height.
    EXPECT_EQ(t.bt.height, 1080u);
    EXPECT_EQ(t.bt.interlaced, 1u);
    ASSERT_EQ(io.ioctl(fd, VIDIOC_SUBDEV_G_FRAME_INTERVAL, &fi), 0);
    // The interval is for whole frames: 60000/1001 fields a second make 30000/1001 frames, and the
    // interval is the inverse of that.
    EXPECT_EQ(fi.interval.numerator, 1001u);
    EXPECT_EQ(fi.interval.denominator, 30000u);
    v4l2_control c{};
    c.id = 0x0098ca06;
    ASSERT_EQ(io.ioctl(fd, VIDIOC_G_CTRL, &c), 0);
    // The CRC count sits in the upper 16 bits of the control's value.
    EXPECT_EQ(c.value >> 16, 7);
    io.close(fd);
}

TEST_F(SimMedia, ConvertersAndSwitchRecordWhatIsWritten) {
    set_rate(1, 25);
    set_switch(1);
    sim_inputs& in = sim_inputs::instance();
    // Read back after set_rate has closed the device, so the values must live in the shared inputs
    // and not in the descriptor.
    EXPECT_EQ(in.fps(1).output_rate, 25);
    EXPECT_EQ(in.fps(1).lines, 1080);
    EXPECT_EQ(in.switch_value(), 1u);
    EXPECT_EQ(in.chain_input(0), sim_input::sdi);
    EXPECT_EQ(in.chain_input(1), sim_input::sdi);
    set_switch(3);
    EXPECT_EQ(in.chain_input(0), sim_input::hdmi);
    EXPECT_EQ(in.chain_input(1), sim_input::sdi);
    set_switch(0);
    EXPECT_EQ(in.chain_input(1), sim_input::hdmi);
    int num = 0, den = 0;
    // The rate comes back through the two reference arguments. For chain 1 it is the converter's
    // 25, not the input's 30.
    in.chain_rate(1, num, den);
    EXPECT_EQ(num, 25);
    in.chain_rate(0, num, den);  // converter not written: the input's rate
    EXPECT_EQ(num, 30);
    EXPECT_EQ(devices().open("/dev/fps7", O_RDWR), -1);
}

}  // namespace

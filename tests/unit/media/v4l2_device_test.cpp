/*
 * Runs v4l2_device from init through start, capture_step, release_buffer and stop, with a
 * recording sink in the encoder's place and a simulated HDMI input behind the node. Each test that
 * calls init first configures the device and sets its allocator, and adds a sink if pictures are
 * to flow. init(true) works from a still picture and opens nothing, while init(false) opens the
 * node. capture_step hands pictures to the sink, which releases, holds or refuses them, and
 * in_flight shows how many are still out.
 */
#include "media/v4l2_device.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "platform/sim/sim_inputs.h"
#include "platform/vcu/vcu_sim_control.h"

namespace {

// Records what the capture device submits; releases each picture at once
// (as an encoder that is done with it) unless told to refuse.
class recording_sink : public IFrameSink {
public:
    explicit recording_sink(v4l2_device& device) : device_(device) {}
    int encode_frame(AL_TBuffer* picture, int64_t captured_us) override {
        // A null picture is the end-of-stream flush: it is counted and not recorded, so pictures
        // and captured stay the same length.
        if (!picture) {
            ++flushes;
            return 0;
        }
        // Recorded before refuse and hold are looked at, so refused and held pictures are listed
        // too. A pointer can appear more than once.
        pictures.push_back(picture);
        captured.push_back(captured_us);
        // A refused picture is not released here: the device takes it back itself when it sees the
        // negative result.
        if (refuse) return -1;
        // A held picture stays in flight until the test calls release_buffer, once for each
        // submission.
        if (hold) return 0;
        device_.release_buffer(picture);
        return 0;
    }
    void close() override {}

    std::vector<AL_TBuffer*> pictures;
    std::vector<int64_t> captured;
    int flushes = 0;
    bool refuse = false;
    bool hold = false;

private:
    v4l2_device& device_;
};

// The allocator lives in the fixture so that it outlasts the devices, which are locals of the test
// bodies and are destroyed first.
struct CaptureDeviceTest : ::testing::Test {
    CaptureDeviceTest() { allocator = AL_DmaAlloc_Create("/dev/allegroIP"); }
    ~CaptureDeviceTest() override { AL_Allocator_Destroy(allocator); }
    AL_TAllocator* allocator = nullptr;
};

}  // namespace

TEST(CaptureDeviceNames, PixelFormatAndStillPictureFile) {
    EXPECT_EQ(v4l2_pixel_format(FOURCC_Y800), AL_FOURCC('G', 'R', 'E', 'Y'));
    EXPECT_EQ(v4l2_pixel_format(FOURCC_XV10), AL_FOURCC('X', 'Y', '1', '0'));
    EXPECT_EQ(v4l2_pixel_format(FOURCC_NV12), FOURCC_NV12);
    EXPECT_EQ(v4l2_pixel_format(FOURCC_XV20), FOURCC_XV20);
    EXPECT_EQ(nosignal_file_name("/dev/video0"), "_dev_video0_nosig.yuv");
    EXPECT_EQ(nosignal_file_name("a\\b/c"), "a_b_c_nosig.yuv");
}

TEST_F(CaptureDeviceTest, PoolLayoutOfEachFormat) {
    struct {
        uint32_t fourcc;
        int width, height;
        int pitch, size;
    } cases[] = {
        {FOURCC_NV12, 1920, 1080, 1920, 3110400},
        {FOURCC_NV12, 1920, 1084, 1920, 1920 * 1088 * 3 / 2},  // lines rounded up to 8
        {FOURCC_NV16, 1280, 720, 1280, 1280 * 720 * 2},
        {FOURCC_Y800, 1000, 720, 1024, 1024 * 720},           // pitch aligned to 32
        {FOURCC_XV20, 1920, 1080, 2560, 2560 * 1080 * 2},     // three samples a word
        {FOURCC_XV15, 1920, 1080, 2560, 2560 * 1080 * 3 / 2},
        {FOURCC_XV10, 1920, 1080, 2560, 2560 * 1080},
    };
    // Traced for XV20: 1920 samples at three to a 4-byte word give a pitch of 2560. The size is
    // pitch times lines, times 3/2 for 4:2:0, 2 for 4:2:2 and 1 for luma only, so NV12 at 1084
    // lines takes 1920 x 1088 x 3 / 2 = 3133440 bytes.
    for (const auto& c : cases) {
        v4l2_device device;
        device.configure("/dev/video0", c.width, c.height, c.fourcc, 30);
        device.allocator = allocator;
        testing::internal::CaptureStdout();
        EXPECT_EQ(device.init(true), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(device.pitch(), c.pitch) << AL_FourCCName(c.fourcc);
        EXPECT_EQ(device.frame_size(), c.size) << AL_FourCCName(c.fourcc);
        char line[96];
        snprintf(line, sizeof line, "PixBufPool %dx%d Pitch:%d, Size:%d\n", c.width, c.height, c.pitch, c.size);
        EXPECT_NE(out.find(line), std::string::npos) << out;
        EXPECT_EQ(device.buffer_total(), 8u);
    }
}

TEST_F(CaptureDeviceTest, NoSignalSendsTheStillPictureWithoutTheNode) {
    // The still picture is read from the working directory.
    char dir[] = "/tmp/nosignal_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    // The name is the node's path with each slash turned into an underscore. The file must exist
    // before init, which loads it and prints its length, 13 bytes here.
    FILE* f = fopen("_dev_video1_nosig.yuv", "wb");
    ASSERT_NE(f, nullptr);
    fputs("still picture", f);
    fclose(f);

    v4l2_device device;
    recording_sink sink(device);
    device.configure("/dev/video1", 320, 240, FOURCC_NV12, 0);  // rate 0: as fast as taken
    device.allocator = allocator;
    device.sink = &sink;
    testing::internal::CaptureStdout();
    EXPECT_EQ(device.init(true), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("load yuv:13\n"), std::string::npos) << out;
    EXPECT_EQ(device.node().fd, -1);  // nothing opened
    EXPECT_EQ(device.start(), 0);
    sink.hold = true;
    // Twenty submissions are more than the pool's 8 buffers. This works because the same picture
    // is sent each time, and in_flight counts submissions, not distinct buffers.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(device.capture_step(), 0);
    ASSERT_EQ(sink.pictures.size(), 20u);
    EXPECT_EQ(std::set<AL_TBuffer*>(sink.pictures.begin(), sink.pictures.end()).size(), 1u);
    EXPECT_EQ(memcmp(AL_Buffer_GetData(sink.pictures[0]), "still picture", 13), 0);
    EXPECT_EQ(device.in_flight(), 20);
    for (AL_TBuffer* p : sink.pictures) device.release_buffer(p);
    EXPECT_EQ(device.in_flight(), 0);

    sink.hold = false;
    sink.refuse = true;
    // The sink's refusal does not become an error of capture_step, which still returns 0.
    EXPECT_EQ(device.capture_step(), 0);
    EXPECT_EQ(device.in_flight(), 0);  // a refused picture is not in flight
    device.stop();
    EXPECT_EQ(sink.flushes, 1);
    // Leave the directory before removing it, and unlink the file first, since rmdir takes only an
    // empty directory.
    EXPECT_EQ(chdir(old), 0);
    unlink((std::string(dir) + "/_dev_video1_nosig.yuv").c_str());
    rmdir(dir);
}

TEST_F(CaptureDeviceTest, CapturesFromTheNodeAndRequeuesRefusedPictures) {
    sim_inputs& inputs = sim_inputs::instance();
    // The inputs are shared by the whole process, so HDMI is plugged only when no earlier test has
    // done it.
    if (!inputs.format(sim_input::hdmi).plugged) {
        sim_video_format hd;
        hd.plugged = true, hd.width = 1920, hd.height = 1080;
        inputs.plug(sim_input::hdmi, hd);
    }
    inputs.set_switch(0);  // HDMI feeds both chains
    v4l2_device device;
    recording_sink sink(device);
    device.configure("/dev/video0", 640, 360, FOURCC_NV12, 30);
    device.allocator = allocator;
    device.sink = &sink;
    testing::internal::CaptureStdout();
    ASSERT_EQ(device.init(false), 0);
    ASSERT_EQ(device.start(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("8 buffers requested."), std::string::npos) << out;
    EXPECT_NE(out.find("VIDIOC_STREAMON"), std::string::npos);
    EXPECT_GE(device.node().fd, 0);

    std::set<int> indexes;
    for (int i = 0; i < 6; ++i) {
        int index = device.capture_step();
        ASSERT_GE(index, 0);
        indexes.insert(index);
    }
    EXPECT_EQ(device.in_flight(), 0);
    // Each picture goes with its capture time: its slot on the input's frame
    // clock (30 a second from the media epoch), later slot after slot.
    ASSERT_EQ(sink.captured.size(), 6u);
    for (size_t i = 0; i < sink.captured.size(); ++i) {
        int64_t since_epoch_ns = sink.captured[i] * 1000 - sim_media_epoch_ns();
        // Adding half a second's worth before dividing rounds to the nearest slot. With 33333000
        // ns, the sum is 999990000 + 500000000, which divides to slot 1; that slot lies at
        // 33333333 ns, within the 1000 ns allowed for microsecond times.
        int64_t slot = (since_epoch_ns * 30 + 500000000) / 1000000000;
        EXPECT_NEAR(static_cast<double>(since_epoch_ns), static_cast<double>(slot) * 1e9 / 30, 1000.0) << i;
        if (i > 0) {
            EXPECT_GT(sink.captured[i], sink.captured[i - 1]);
        }
    }
    // The node filled the buffers the pool gave it.
    const uint8_t* luma = AL_Buffer_GetData(sink.pictures.back());
    // At least one luma byte must differ from the first. The bytes can be scanned in one run
    // because 640 is already a multiple of 32, so the rows have no padding.
    EXPECT_NE(std::count(luma, luma + 640 * 360, luma[0]), 640 * 360);

    // More refusals than the node has buffers: capture goes on.
    sink.refuse = true;
    // If refused buffers were not queued again, the node's 8 would be used up before the twelfth
    // step.
    for (int i = 0; i < 12; ++i) ASSERT_GE(device.capture_step(), 0) << i;
    EXPECT_EQ(device.in_flight(), 0);
    testing::internal::CaptureStdout();
    device.stop();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("VIDIOC_STREAMOFF"), std::string::npos);
}

TEST_F(CaptureDeviceTest, NodeThatCannotBeOpenedFailsInit) {
    v4l2_device device;
    device.configure("/dev/video9", 640, 360, FOURCC_NV12, 30);
    device.allocator = allocator;
    testing::internal::CaptureStdout();
    // Both messages are expected: the format request is still tried and reported after the open
    // has failed.
    EXPECT_LT(device.init(false), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Can't open device /dev/video9"), std::string::npos) << out;
    EXPECT_NE(out.find("Can't set format VIDIOC_S_FMT"), std::string::npos) << out;
}

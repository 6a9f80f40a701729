/*
 * Runs pictures from a capture device through an EncoderSink and a simulated encoder, then looks
 * at what arrives on the process-wide frame queue. A channel object builds and checks the settings
 * and connects device and sink; the test then initializes the sink before the device and captures
 * step by step. Finished pictures return to the device through the sink's release callback. Queue
 * and simulation counters are shared by all tests in the process, so the tests clear the queue and
 * compare live channels and allocations once the channel is gone.
 */
#include "media/encoder_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "media/encoder_settings.h"
#include "media/v4l2_device.h"
#include "media_test_util.h"
#include "platform/vcu/vcu_sim_control.h"

using namespace media_test;

namespace {

void small_stream(stream_config& v, uint32_t codec) {
    v.venc_enable = 1;
    v.venc_codec = codec;
    v.venc_profile = codec == 96 ? AL_PROFILE_AVC_HIGH : AL_PROFILE_HEVC_MAIN;
    v.venc_fourcc = FOURCC_NV12;
    v.venc_gop = 5;
    v.venc_width = 320;
    v.venc_height = 240;
    v.venc_framerate = 30;
    v.venc_rc_mode = 1;
    v.venc_bitrate = 500;
    v.venc_min_qp = 10;
    v.venc_max_qp = 40;
}

// Video frames of `stream` on the process-wide queue, oldest first.
std::vector<tuft::shared_buffer> video_frames(int stream) {
    std::vector<tuft::shared_buffer> out;
    // Draining empties the whole queue: audio (type 50) and frames of other streams are taken out
    // and discarded too.
    for (auto& f : drain(frame_queue::instance()))
        if (f.type != 50 && f.channel == stream) out.push_back(f);
    return out;
}

// One capture run's objects, torn down in the capture run's order.
struct channel {
    // Leaves both init calls to the test, since one test needs the sink's to fail. GoogleTest's
    // ASSERT macros cannot be used in a constructor, hence EXPECT.
    explicit channel(const stream_config& video) {
        EXPECT_EQ(context.create(), 0);
        build_encoder_settings(settings, video);
        EXPECT_EQ(check_encoder_settings(settings, video), 0);
        sink = std::make_unique<EncoderSink>();
        device = std::make_unique<v4l2_device>();
        v4l2_device* d = device.get();
        // The callback holds a bare pointer to the device, so it must be replaced before the
        // device is destroyed.
        sink->set_release([d](const AL_TBuffer* p) { d->release_buffer(p); });
        device->configure("/dev/video1", video.venc_width, video.venc_height, video.venc_fourcc, 0);
        device->allocator = context.allocator;
        device->sink = sink.get();
    }
    ~channel() {
        // From here on, pictures coming back no longer reach the device. The context goes last
        // because sink and device work with its scheduler and allocator.
        sink->set_release(EncoderSink::release_fn());
        sink.reset();
        device.reset();
        context.destroy();
    }
    vcu_context context;
    AL_TEncSettings settings;
    // Members are destroyed in reverse order, which would take the device before the sink; the
    // destructor therefore resets both explicitly.
    std::unique_ptr<EncoderSink> sink;
    std::unique_ptr<v4l2_device> device;
};

}  // namespace

TEST(EncoderChannel, EveryPictureComesBackAndKeyPicturesOpenWithParameterSets) {
    for (uint32_t codec : {96u, 265u}) {
        // Taken before the channel exists and compared after its scope closes, so a buffer left
        // behind by the teardown shows up as a difference.
        int allocations = vcu_sim::live_allocations();
        clear_frame_queue();
        stream_config video;
        small_stream(video, codec);
        testing::internal::CaptureStdout();
        {
            channel ch(video);
            ASSERT_EQ(ch.sink->init(1, static_cast<int>(codec), ch.settings, ch.context.scheduler, ch.context.allocator),
                      0);
            ASSERT_EQ(ch.device->init(true), 0);
            for (int i = 0; i < 12; ++i) ASSERT_EQ(ch.device->capture_step(), 0);
            ch.device->stop();
            // The flush ends with the end of the stream; a slow encoder (a
            // sanitizer build) may take longer than stop() waits.
            while (!ch.sink->ended()) std::this_thread::yield();
            EXPECT_EQ(ch.device->in_flight(), 0);
            EXPECT_EQ(ch.sink->pictures(), 12);
        }
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("12 pictures encoded."), std::string::npos) << out;
        EXPECT_EQ(vcu_sim::live_channels(), 0);
        EXPECT_EQ(vcu_sim::live_allocations(), allocations);

        auto frames = video_frames(1);
        // 2 marks a parameter-set frame, 1 a key picture and 0 any other. Twelve pictures with
        // three key pictures give 12 + 3 = 15 entries.
        std::vector<int> kinds;
        for (const auto& f : frames) {
            kinds.push_back(f.key);
            EXPECT_EQ(f.type, static_cast<int>(codec));
            EXPECT_GT(f.size(), 4u);
        }
        // GOP of 5: key pictures 0, 5 and 10, each after its parameter sets.
        EXPECT_EQ(kinds, (std::vector<int>{2, 1, 0, 0, 0, 0, 2, 1, 0, 0, 0, 0, 2, 1, 0})) << codec;
        // Stops one short of the end because a parameter-set frame is compared with the frame
        // after it.
        for (size_t i = 0; i + 1 < frames.size(); ++i) {
            if (frames[i].key != 2) continue;
            // The key picture keeps the bytes of its parameter-set frame.
            bytes header = frame_bytes(frames[i]), picture = frame_bytes(frames[i + 1]);
            EXPECT_NE(std::search(picture.begin(), picture.end(), header.begin(), header.end()), picture.end());
            // A parameter-set frame repeats the timestamp of the frame before it. The first has no
            // predecessor in this list and is compared with itself.
            EXPECT_EQ(frames[i].pts, i == 0 ? frames[i].pts : frames[i - 1].pts);
        }
    }
}

TEST(EncoderChannel, RefusedChannelFailsInit) {
    stream_config video;
    small_stream(video, 265);
    channel ch(video);
    // Applies to the next channel creation, so it has to be set before init.
    vcu_sim::set_next_create_status(AL_ERR_CHAN_CREATION_RESOURCE_UNAVAILABLE);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ch.sink->init(0, 265, ch.settings, ch.context.scheduler, ch.context.allocator), -1);
    // The whole output is compared, so init may print nothing besides this one line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Channel creation failed, processing power of the available cores insufficient\n");
    EXPECT_EQ(ch.sink->encode_frame(nullptr, 0), -1);  // no channel: nothing is fed
}

TEST(EncoderChannel, TeardownWithPicturesStillInTheEncoder) {
    // The capture run may end while pictures are in the encoder (a device
    // error): they come back during the teardown and touch nothing freed.
    stream_config video;
    small_stream(video, 96);
    clear_frame_queue();
    testing::internal::CaptureStdout();
    {
        channel ch(video);
        ASSERT_EQ(ch.sink->init(0, 96, ch.settings, ch.context.scheduler, ch.context.allocator), 0);
        ASSERT_EQ(ch.device->init(true), 0);
        // Step results are ignored and stop() is not called, so the destructor has to deal with
        // whatever the encoder still holds.
        for (int i = 0; i < 8; ++i) ch.device->capture_step();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(vcu_sim::live_channels(), 0);
    // Frames finished during the teardown may still be on the shared queue and would otherwise
    // reach a later test.
    clear_frame_queue();
}

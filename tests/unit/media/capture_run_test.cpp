// One capture run of a stream against the simulated board and the stand-in
// encoder: which runs start, and the no-signal run.
#include <gtest/gtest.h>

#include <thread>

#include "media/capture_worker.h"
#include "media/frame_queue.h"
#include "media_test_util.h"
#include "platform/command_runner.h"
#include "platform/vcu/vcu.h"
#include "platform/vcu/vcu_sim_control.h"
#include "unit/core/config_test_env.h"

using namespace media_test;

namespace {

// Writes into the shared configuration in place and sets only these fields, so each test ends by
// putting the defaults back.
void small_stream(stream_config& v) {
    v.venc_enable = 1;
    v.venc_input = 0;
    v.venc_codec = 96;
    v.venc_profile = AL_PROFILE_AVC_HIGH;
    v.venc_fourcc = FOURCC_NV12;
    v.venc_gop = 10;
    v.venc_width = 320;
    v.venc_height = 240;
    v.venc_framerate = 30;
    v.venc_bitrate = 500;
    v.venc_crop_enable = 0;
}

}  // namespace

TEST(CaptureRun, StreamsThatCannotStartAreNotStarted) {
    config_test_env env;
    scoped_recording_runner runner;  // the chain set-up's media-ctl and yavta lines
    struct {
        const char* what;
        void (*arrange)(stream_config&);
        capture_result result;
    } cases[] = {
        {"switched off by normalization", [](stream_config& v) { v.venc_enable = 0; }, capture_result::disabled},
        {"settings the encoder refuses", [](stream_config& v) { v.venc_gop = 0; }, capture_result::setup_failed},
        {"no DMA allocator", [](stream_config&) { vcu_sim::fail_next_allocator(); }, capture_result::setup_failed},
        {"no channel", [](stream_config&) { vcu_sim::set_next_create_status(AL_ERR_CHAN_CREATION_NO_CHANNEL_AVAILABLE); },
         capture_result::setup_failed},
    };
    // Nothing clears this flag, so each run has to return by itself for the loop to reach the next
    // case.
    std::atomic<bool> running{true};
    for (const auto& c : cases) {
        stream_config& v = config_stream(1);
        // Refilled for every case: the first one leaves venc_enable at 0 and the second venc_gop
        // at 0, which would otherwise decide the later results.
        small_stream(v);
        c.arrange(v);
        testing::internal::CaptureStdout();
        EXPECT_EQ(run_capture(1, running), c.result) << c.what;
        testing::internal::GetCapturedStdout();
        // A set-up that fails part-way must not leave an encoder channel behind.
        EXPECT_EQ(vcu_sim::live_channels(), 0) << c.what;
    }
    vcu_sim::set_next_create_status(0);
    config_set_defaults();
}

TEST(CaptureRun, WithoutSignalTheStillPictureIsEncodedWithoutTheNode) {
    config_test_env env;
    scoped_recording_runner runner;  // the chain set-up's media-ctl and yavta lines
    config_group().hdmi_locked = 0;
    small_stream(config_stream(1));
    // The queue is shared by the whole process; frames left in it could count towards the six
    // pictures below.
    clear_frame_queue();
    std::atomic<bool> running{true};
    testing::internal::CaptureStdout();
    // Starts as a value the test does not expect, so only the run itself can make it ended; it is
    // read after the join.
    capture_result result = capture_result::setup_failed;
    std::thread run([&] { result = run_capture(1, running); });
    size_t pictures = 0;
    while (pictures < 6) {
        // Parameter-set frames carry key 2 and are not counted as pictures.
        for (const auto& f : drain(frame_queue::instance()))
            if (f.type == 96 && f.channel == 1 && f.key != 2) ++pictures;
        std::this_thread::yield();
    }
    // The flag has to be cleared before the join, as it is what ends the run.
    running = false;
    run.join();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, capture_result::ended);
    EXPECT_NE(out.find("run 1 320 x 240 @ 30 hdmi at"), std::string::npos) << out;
    EXPECT_EQ(out.find("Open device"), std::string::npos) << out;  // the node is not used
    EXPECT_EQ(vcu_sim::live_channels(), 0);
    // Frames queued between the last drain and the join are still there.
    clear_frame_queue();
    config_set_defaults();
}

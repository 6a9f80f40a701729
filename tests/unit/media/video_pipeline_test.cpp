// Set-up of the capture chains: the exact media-ctl and yavta lines, and what
// reaches the simulated frame-rate converters and input switch.
#include "media/video_pipeline.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/config_records.h"
#include "media/csc_controls.h"
#include "platform/command_runner.h"
#include "platform/sim/sim_board.h"
#include "platform/sim/sim_fps.h"
#include "platform/sim/sim_inputs.h"
#include "platform/vcu/al_types.h"
#include "unit/core/config_test_env.h"

namespace {

std::shared_ptr<sim_fps_converter> fps_device(int chain) {
    return std::dynamic_pointer_cast<sim_fps_converter>(board().device("/dev/fps" + std::to_string(chain)));
}

std::shared_ptr<sim_input_switch> switch_device() {
    return std::dynamic_pointer_cast<sim_input_switch>(board().device("/dev/switch"));
}

// Configuration defaults, a recording runner and the board's inputs
// restored afterwards (the converters steer the capture rate of later
// tests). Entity look-ups are left unanswered so the process-wide path cache
// stays as other tests expect it.
class VideoPipelineTest : public testing::Test {
protected:
    void TearDown() override {
        sim_inputs::instance().reset();
        config_set_defaults();
    }
    // The run (not look-up) lines recorded so far.
    std::vector<std::string> run_lines() {
        std::vector<std::string> out;
        for (const auto& c : runner_->calls())
            if (c.kind == 'r') out.push_back(c.command);
        return out;
    }

    config_test_env env_;
    scoped_recording_runner runner_;
};

std::string pad_line(int media, const char* entity, int pad, const char* code, int w, int h) {
    return "media-ctl -d /dev/media" + std::to_string(media) + " --set-v4l2 '\"" + entity + "\":" +
           std::to_string(pad) + "[fmt:" + code + "/" + std::to_string(w) + "x" + std::to_string(h) +
           " field:none colorspace:srgb]'";
}

std::string yavta_line(const char* control, int value, const std::string& device) {
    return "yavta --no-query -w '" + std::string(control) + " " + std::to_string(value) + "' " + device;
}

}  // namespace

TEST(MediaBusCodeName, NamesEveryEncoderFourCCAndFallsBackTo422TenBit) {
    const struct {
        uint32_t fourcc;
        const char* name;
    } cases[] = {
        {FOURCC_Y800, "Y8_1X8"},        {FOURCC_XV10, "Y10_1X10"},   {FOURCC_NV12, "VYYUYY8_1X24"},
        {FOURCC_XV15, "VYYUYY10_4X20"}, {FOURCC_NV16, "UYVY8_1X16"}, {FOURCC_XV20, "UYVY10_1X20"},
        {0x3231564e, "VYYUYY8_1X24"},  // NV12: first character in the lowest byte
        {AL_FOURCC('Y', 'U', 'Y', 'V'), "UYVY10_1X20"}, {0, "UYVY10_1X20"},
    };
    for (const auto& c : cases) EXPECT_STREQ(media_bus_code_name(c.fourcc), c.name) << std::hex << c.fourcc;
}

TEST_F(VideoPipelineTest, ConfigureSetsConverterPadFormatsAndPictureAdjustments) {
    struct adjustments {
        uint32_t enable, brightness, contrast, red, green, blue;
    };
    const struct {
        const char* what;
        int chain;
        uint32_t cap_width, cap_height, cap_rate, cap_fourcc;
        uint32_t width, height, rate, fourcc;
        adjustments csc;
        int media;
        const char* first;
        const char* second;
        const char* cap_code;
        const char* enc_code;
        int sent[5];
    } cases[] = {
        {"chain 0, adjustments on, 150 sent as 100", 0, 3840, 2160, 60, FOURCC_XV20, 1920, 1080, 30, FOURCC_NV12,
         {1, 150, 40, 100, 101, 0}, 0, "a0040000.v_proc_ss", "a0000000.v_proc_ss", "UYVY10_1X20", "VYYUYY8_1X24",
         {100, 40, 100, 100, 0}},
        {"chain 1, adjustments off: all neutral", 1, 1920, 540, 60, FOURCC_NV16, 1280, 720, 25, FOURCC_XV15,
         {0, 10, 90, 0, 100, 7}, 1, "a0080000.v_proc_ss", "a0010000.v_proc_ss", "UYVY8_1X16", "VYYUYY10_4X20",
         {50, 50, 50, 50, 50}},
    };
    const char* controls[] = {"0x0098c9a1", "0x0098c9a2", "0x0098c9a3", "0x0098c9a4", "0x0098c9a5"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        capture_config capture;
        capture.cap_width = c.cap_width;
        capture.cap_height = c.cap_height;
        capture.cap_framerate = c.cap_rate;
        capture.cap_fourcc = c.cap_fourcc;
        stream_config& stream = config_stream(0);
        stream.venc_width = c.width;
        stream.venc_height = c.height;
        stream.venc_framerate = c.rate;
        stream.venc_fourcc = c.fourcc;
        stream.venc_csc_enable = c.csc.enable;
        stream.venc_csc_brightness = c.csc.brightness;
        stream.venc_csc_contrast = c.csc.contrast;
        stream.venc_csc_red_gain = c.csc.red;
        stream.venc_csc_green_gain = c.csc.green;
        stream.venc_csc_blue_gain = c.csc.blue;
        runner_->clear();
        size_t other_writes = fps_device(c.chain ^ 1)->writes().size();

        testing::internal::CaptureStdout();
        configure_video_pipeline(c.chain, capture, stream);
        std::string out = testing::internal::GetCapturedStdout();

        std::string device = cached_subdev_path(c.media, c.first);  // empty unless found before
        int w = static_cast<int>(c.width), h = static_cast<int>(c.height);
        std::vector<std::string> want = {
            pad_line(c.media, c.first, 0, c.cap_code, static_cast<int>(c.cap_width), static_cast<int>(c.cap_height)),
            pad_line(c.media, c.first, 1, c.cap_code, w, h),
            pad_line(c.media, c.second, 0, c.cap_code, w, h),
            pad_line(c.media, c.second, 1, c.enc_code, w, h),
        };
        for (int i = 0; i < 5; ++i) want.push_back(yavta_line(controls[i], c.sent[i], device));
        EXPECT_EQ(run_lines(), want);

        // Converter of the chain: capture rate -> encoding rate, capture lines.
        auto writes = fps_device(c.chain)->writes();
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.back().input_rate, static_cast<int>(c.cap_rate));
        EXPECT_EQ(writes.back().output_rate, static_cast<int>(c.rate));
        EXPECT_EQ(writes.back().lines, static_cast<int>(c.cap_height));
        EXPECT_EQ(fps_device(c.chain ^ 1)->writes().size(), other_writes);
        std::string line = "/dev/fps" + std::to_string(c.chain) + ", " + std::to_string(c.cap_rate) + " -> " +
                           std::to_string(c.rate) + ", " + std::to_string(c.cap_height) + "\n";
        EXPECT_NE(out.find(line), std::string::npos) << out;
    }
}

TEST_F(VideoPipelineTest, ChainOtherThanZeroOrOneChangesNothing) {
    size_t before[2] = {fps_device(0)->writes().size(), fps_device(1)->writes().size()};
    testing::internal::CaptureStdout();
    configure_video_pipeline(2, config_group().vi_hdmi, config_stream(0));
    configure_video_pipeline(-1, config_group().vi_hdmi, config_stream(0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(runner_->lines().empty());
    EXPECT_EQ(fps_device(0)->writes().size(), before[0]);
    EXPECT_EQ(fps_device(1)->writes().size(), before[1]);
}

TEST_F(VideoPipelineTest, SdiLinkAndInputSwitchFollowTheStreamsInputs) {
    const struct {
        uint32_t input0, input1;
        int link;
        uint32_t word;
        sim_input chain0, chain1;
    } cases[] = {
        {0, 0, 0, 0, sim_input::hdmi, sim_input::hdmi},
        {1, 1, 1, 1, sim_input::sdi, sim_input::sdi},
        {1, 0, 1, 3, sim_input::hdmi, sim_input::sdi},  // stream 0 (SDI) is captured on chain 1
        {0, 1, 1, 3, sim_input::hdmi, sim_input::sdi},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.input0) + "/" + std::to_string(c.input1));
        config_stream(0).venc_input = c.input0;
        config_stream(1).venc_input = c.input1;
        runner_->clear();
        EXPECT_EQ(link_sdi_pipeline(config_stream(0), config_stream(1)), 0);
        EXPECT_EQ(runner_->lines(),
                  std::vector<std::string>{"media-ctl -d /dev/media1 -l \"'80100000.v_smpte_uhdsdi_rx_ss':0 -> "
                                           "'a0080000.v_proc_ss':0[" +
                                           std::to_string(c.link) + "]\""});
        auto writes = switch_device()->writes();
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.back(), c.word);
        EXPECT_EQ(sim_inputs::instance().chain_input(0), c.chain0);
        EXPECT_EQ(sim_inputs::instance().chain_input(1), c.chain1);
    }
}

TEST_F(VideoPipelineTest, MissingConverterOrSwitchIsReportedAndSetUpCarriesOn) {
    auto fps1 = board().device("/dev/fps1");
    auto input_switch = board().device("/dev/switch");
    board().remove_device("/dev/fps1");
    board().remove_device("/dev/switch");

    testing::internal::CaptureStdout();
    EXPECT_EQ(write_fps_converter(1, 60, 30, 1080), -1);
    EXPECT_EQ(write_input_switch(0, 0), -1);
    config_stream(0).venc_input = 1;
    EXPECT_EQ(link_sdi_pipeline(config_stream(0), config_stream(1)), -1);
    runner_->clear();
    configure_video_pipeline(1, config_group().vi_sdi, config_stream(0));
    std::string out = testing::internal::GetCapturedStdout();

    board().add_device("/dev/fps1", fps1);
    board().add_device("/dev/switch", input_switch);
    EXPECT_NE(out.find("/dev/fps1, 60 -> 30, 1080\n"), std::string::npos) << out;
    // Without the converter the pads and controls are still set.
    EXPECT_EQ(run_lines().size(), 9u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_fps_converter(1, 50, 25, 540), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fps_device(1)->writes().back().output_rate, 25);
}

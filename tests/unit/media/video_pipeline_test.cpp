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

// Gives null when the board has no such device or it is of another type. It is looked up at each
// use because a test may take devices off the board and put them back.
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
        // Look-ups are left out because they depend on whether the process-wide cache already
        // knows the path, which varies with the tests run before.
        std::vector<std::string> out;
        for (const auto& c : runner_->calls())
            if (c.kind == 'r') out.push_back(c.command);
        return out;
    }

    config_test_env env_;
    // Commands are recorded here instead of being run. A test may create another scoped runner in
    // an inner block, which then receives the commands of that block.
    scoped_recording_runner runner_;
};

// The entity stands in double quotes inside one single-quoted argument, as in
// '"a0010000.v_proc_ss":0[fmt:VYYUYY8_1X24/640x360 field:none colorspace:srgb]'.
std::string pad_line(int media, const char* entity, int pad, const char* code, int w, int h) {
    return "media-ctl -d /dev/media" + std::to_string(media) + " --set-v4l2 '\"" + entity + "\":" +
           std::to_string(pad) + "[fmt:" + code + "/" + std::to_string(w) + "x" + std::to_string(h) +
           " field:none colorspace:srgb]'";
}

// With an empty device the line ends in the blank after the closing quote; the test of refused
// look-ups relies on that.
std::string yavta_line(const char* control, int value, const std::string& device) {
    return "yavta --no-query -w '" + std::string(control) + " " + std::to_string(value) + "' " + device;
}

}  // namespace

// The first entity changes the picture size and keeps the capture code; the second keeps the size
// and changes to the encoder's code. The two cases use different sizes, rates and formats, so
// swapped arguments would show.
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
        // Expected values in the order brightness, contrast, red, green, blue. With adjustments
        // on, values above 100 are cut to 100, so 150 and 101 both become 100 while 40, 100 and 0
        // pass. With adjustments off, all five are 50 whatever the fields hold.
        int sent[5];
    } cases[] = {
        {"chain 0, adjustments on, 150 sent as 100", 0, 3840, 2160, 60, FOURCC_XV20, 1920, 1080, 30, FOURCC_NV12,
         {1, 150, 40, 100, 101, 0}, 0, "a0040000.v_proc_ss", "a0000000.v_proc_ss", "UYVY10_1X20", "VYYUYY8_1X24",
         {100, 40, 100, 100, 0}},
        {"chain 1, adjustments off: all neutral", 1, 1920, 540, 60, FOURCC_NV16, 1280, 720, 25, FOURCC_XV15,
         {0, 10, 90, 0, 100, 7}, 1, "a0080000.v_proc_ss", "a0010000.v_proc_ss", "UYVY8_1X16", "VYYUYY10_4X20",
         {50, 50, 50, 50, 50}},
    };
    // The order must match sent, as the two arrays are paired by index below.
    const char* controls[] = {"0x0098c9a1", "0x0098c9a2", "0x0098c9a3", "0x0098c9a4", "0x0098c9a5"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        capture_config capture;
        capture.cap_width = c.cap_width;
        capture.cap_height = c.cap_height;
        capture.cap_framerate = c.cap_rate;
        capture.cap_fourcc = c.cap_fourcc;
        // This is a reference to the shared configuration, not a copy, so the values stay set
        // until TearDown restores the defaults.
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
        // chain ^ 1 is the other chain, 1 for 0 and 0 for 1. Its write count is taken beforehand
        // because the device may already hold writes from earlier calls.
        size_t other_writes = fps_device(c.chain ^ 1)->writes().size();

        testing::internal::CaptureStdout();
        configure_video_pipeline(c.chain, capture, stream);
        std::string out = testing::internal::GetCapturedStdout();

        // The control lines carry the path if an earlier test has found it and end blank
        // otherwise. Asking the cache makes the expectation right in both states.
        std::string device = cached_subdev_path(c.media, c.first);  // empty unless found before
        int w = static_cast<int>(c.width), h = static_cast<int>(c.height);
        // The order counts as well as the text: four pad lines from capture side to encoder side,
        // then the five controls. The capture size appears only on the first pad.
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
        // Stops the test here if nothing was written, since back() on an empty vector is
        // undefined.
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

// The values just outside the valid range on both sides. The check uses all recorded lines, not
// only run_lines, so even a look-up would fail it.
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

// The link is on as soon as either stream takes SDI. The switch word is 0 for HDMI on both, 1 for
// SDI on both and 3 for a mix. In a mix chain 0 gets HDMI and chain 1 gets SDI whichever stream
// asked for it, because the SDI receiver links into chain 1's a0080000.v_proc_ss.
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
        // Comparing the full list also shows that linking needs no look-up: one command is
        // recorded and nothing else.
        EXPECT_EQ(runner_->lines(),
                  std::vector<std::string>{"media-ctl -d /dev/media1 -l \"'80100000.v_smpte_uhdsdi_rx_ss':0 -> "
                                           "'a0080000.v_proc_ss':0[" +
                                           std::to_string(c.link) + "]\""});
        auto writes = switch_device()->writes();
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.back(), c.word);
        // Checks the effect as well as the word: the simulated inputs must now feed each chain
        // from the expected source.
        EXPECT_EQ(sim_inputs::instance().chain_input(0), c.chain0);
        EXPECT_EQ(sim_inputs::instance().chain_input(1), c.chain1);
    }
}

TEST_F(VideoPipelineTest, MissingConverterOrSwitchIsReportedAndSetUpCarriesOn) {
    // These pointers keep both devices alive while they are off the board, so the same objects can
    // be put back.
    auto fps1 = board().device("/dev/fps1");
    auto input_switch = board().device("/dev/switch");
    board().remove_device("/dev/fps1");
    board().remove_device("/dev/switch");

    testing::internal::CaptureStdout();
    EXPECT_EQ(write_fps_converter(1, 60, 30, 1080), -1);
    EXPECT_EQ(write_input_switch(0, 0), -1);
    config_stream(0).venc_input = 1;
    // The failed switch write comes back as the result of the whole link step.
    EXPECT_EQ(link_sdi_pipeline(config_stream(0), config_stream(1)), -1);
    // Cleared so that the count below covers configure_video_pipeline alone: four pad lines and
    // five controls make nine.
    runner_->clear();
    configure_video_pipeline(1, config_group().vi_sdi, config_stream(0));
    std::string out = testing::internal::GetCapturedStdout();

    // The board is shared with other tests, and fps_device(1) below would give null without this.
    // The first check afterwards shows that the converter line is printed even when the device is
    // missing.
    board().add_device("/dev/fps1", fps1);
    board().add_device("/dev/switch", input_switch);
    EXPECT_NE(out.find("/dev/fps1, 60 -> 30, 1080\n"), std::string::npos) << out;
    // Without the converter the pads and controls are still set.
    EXPECT_EQ(run_lines().size(), 9u);
    testing::internal::CaptureStdout();
    // Shows that the converter answers again once it is back on the board.
    EXPECT_EQ(write_fps_converter(1, 50, 25, 540), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fps_device(1)->writes().back().output_rate, 25);
}

// What "media-ctl -e" prints is used only when it is a device node; anything
// else is refused with one line and looked up again at the next use.
TEST_F(VideoPipelineTest, SubDevicePathIsUsedOnlyWhenItIsADeviceNode) {
    // Blanks and line ends around the answer are trimmed. What remains must be /dev/ and one plain
    // name, so "/dev/" alone, a second slash, a quote or a semicolon is refused. Each case has its
    // own entity name, so a path cached for one cannot answer another.
    const struct {
        const char* entity;
        const char* answer;
        const char* path;  // "" when refused
    } cases[] = {
        {"ent-plain", "/dev/v4l-subdev3\n", "/dev/v4l-subdev3"},
        {"ent-blanks", " \t/dev/v4l_sub-dev9 \r\n", "/dev/v4l_sub-dev9"},
        {"ent-injected", "/dev/v4l-subdev3; reboot\n", ""},
        {"ent-relative", "../x\n", ""},
        {"ent-empty", "", ""},
        {"ent-message", "Entity not found\n", ""},
        {"ent-bare", "/dev/\n", ""},
        {"ent-deeper", "/dev/v4l/subdev0\n", ""},
        {"ent-quote", "/dev/v4l-subdev'0\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entity);
        runner_->script(std::string("-e ") + c.entity, c.answer);
        // A value that must not survive: a refused look-up has to empty the path as well as return
        // false.
        std::string path = "left over";
        testing::internal::CaptureStdout();
        const bool found = lookup_subdev_path(0, path, c.entity);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(found, *c.path != 0);
        // A refusal prints a message that starts with the entity's name, where rfind with position
        // 0 matches only at the start. A path that is accepted prints nothing.
        if (*c.path == 0)
            EXPECT_EQ(out.rfind(std::string("no sub-device for ") + c.entity + ": ", 0), 0u) << out;
        else
            EXPECT_EQ(out, "");
    }
}

// A refused answer never reaches a yavta line and is asked again at the
// next use; a node once found is kept.
TEST_F(VideoPipelineTest, RefusedSubDeviceIsLookedUpAgainAndNeverUsed) {
    // An earlier test may have cached a path for this entity, and then no look-up would be made at
    // all.
    reset_subdev_path_cache();
    const std::string lookup = "media-ctl -d /dev/media0 -e a0040000.v_proc_ss";
    auto lookups = [](recording_runner& r, const std::string& line) {
        int n = 0;
        for (const auto& l : r.lines()) n += l == line;
        return n;
    };
    {
        // Takes the commands in place of the fixture's runner until the block ends, so the
        // look-ups counted here belong to these two calls.
        scoped_recording_runner bad;
        bad->script("-e a0040000.v_proc_ss", "/dev/v4l-subdev3; reboot\n");
        testing::internal::CaptureStdout();
        set_csc_controls(0, 50, 50, 50, 50, 50);
        set_csc_controls(0, 60, 60, 60, 60, 60);
        testing::internal::GetCapturedStdout();
        // One look-up for each set_csc_controls call, not one for each of its five controls. The
        // refused answer was not cached, so the second call asks again.
        EXPECT_EQ(lookups(*bad, lookup), 2);
        for (const auto& l : bad->lines()) {
            EXPECT_EQ(l.find("reboot"), std::string::npos) << l;
            // The controls are still written after a refusal, only with an empty device.
            if (l.rfind("yavta", 0) == 0) {
                EXPECT_EQ(l.back(), ' ') << l;  // no device argument
            }
        }
    }
    {
        scoped_recording_runner good;
        good->script("-e a0040000.v_proc_ss", "/dev/v4l-subdev3\n");
        set_csc_controls(0, 70, 70, 70, 70, 70);
        set_csc_controls(0, 80, 80, 80, 80, 80);
        // The first call finds the node and the second takes it from the cache, so two calls make
        // a single look-up.
        EXPECT_EQ(lookups(*good, lookup), 1);
        // The last line is the fifth control of the second call, so the value 80 shows that the
        // cached path was used there.
        EXPECT_EQ(good->lines().back(), yavta_line("0x0098c9a5", 80, "/dev/v4l-subdev3"));
    }
    // Forgets the node found here, so that it does not turn up in the control lines of later
    // tests.
    reset_subdev_path_cache();
}

// The single-step command routines, with their exact lines.
TEST_F(VideoPipelineTest, CommandRoutinesOfOnePadLinkAndControl) {
    set_pad_format(1, 0, "a0010000.v_proc_ss", 640, 360, FOURCC_NV12);
    // YUYV gets the same bus code, UYVY10_1X20, as XV20 does in the configuration test.
    set_pad_format(0, 1, "a0040000.v_proc_ss", 1920, 1080, AL_FOURCC('Y', 'U', 'Y', 'V'));
    link_media_pads(0, "a0040000.v_proc_ss", "a0000000.v_proc_ss", 1);
    // The argument becomes the number in brackets at the end of the link line, 1 for on and 0 for
    // off.
    set_sdi_link(1);
    set_sdi_link(0);
    // The limit of 100 is applied in this routine itself, so 150 goes out as 100, while 7 passes
    // unchanged.
    write_subdev_control("/dev/v4l-subdev1", "0x0098c9a1", 150);
    write_subdev_control("/dev/v4l-subdev1", "0x0098c9a2", 7);
    const std::vector<std::string> want = {
        pad_line(1, "a0010000.v_proc_ss", 0, "VYYUYY8_1X24", 640, 360),
        pad_line(0, "a0040000.v_proc_ss", 1, "UYVY10_1X20", 1920, 1080),
        "media-ctl -d /dev/media0 -l \"'a0040000.v_proc_ss':0 -> 'a0000000.v_proc_ss':0[1]\"",
        "media-ctl -d /dev/media1 -l \"'80100000.v_smpte_uhdsdi_rx_ss':0 -> 'a0080000.v_proc_ss':0[1]\"",
        "media-ctl -d /dev/media1 -l \"'80100000.v_smpte_uhdsdi_rx_ss':0 -> 'a0080000.v_proc_ss':0[0]\"",
        yavta_line("0x0098c9a1", 100, "/dev/v4l-subdev1"),
        yavta_line("0x0098c9a2", 7, "/dev/v4l-subdev1"),
    };
    // The full list is compared, look-ups included: these routines are given the entity or device
    // path and ask for nothing.
    EXPECT_EQ(runner_->lines(), want);
}

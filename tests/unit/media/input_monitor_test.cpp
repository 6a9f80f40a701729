// The HDMI and SDI input monitors against the simulated receivers: lock
// flags, LEDs, the stored capture format, normalization and restart requests.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config_records.h"
#include "core/leds.h"
#include "core/pipeline.h"
#include "media/hdmi_monitor.h"
#include "media/input_monitors.h"
#include "media/sdi_monitor.h"
#include "platform/command_runner.h"
#include "platform/device_io.h"
#include "platform/sim/sim_board.h"
#include "platform/sim/sim_inputs.h"
#include "platform/sim/sim_media_devices.h"
#include "platform/sim/sim_receivers.h"
#include "unit/core/config_test_env.h"

namespace {

// Drives the two input monitors and checks what they leave behind: the shared capture format, lock
// flags, LED commands, printed lines and the pipeline's restart generation. Some tests pass a
// report or a descriptor straight to a monitor's handler on the test thread; others run the
// monitor's loop on its own thread and steer it with text commands to the simulated inputs. Since
// configuration, simulated inputs and captured output are shared by the process, the fixture
// resets state around a test, and threaded tests join the monitor before they end the capture and
// judge the output.
const char* sdi_entity = "80100000.v_smpte_uhdsdi_rx_ss";

// The LEDs are lit by a low level, so "on" echoes 0 and "off" echoes 1. The text must equal the
// recorded command exactly, because the tests compare whole lines.
std::string led_line(int gpio, bool on) {
    return std::string("echo ") + (on ? "0" : "1") + " > " + gpio_root() + "/gpio" + std::to_string(gpio) + "/value";
}

// Waits for a state the monitor thread reaches (a guard against hanging,
// not a measure of speed).
bool eventually(const std::function<bool()>& done) {
    // The steady clock keeps the limit of 20 s independent of changes to the system time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The condition is tested before the deadline, so a state already reached returns true without
    // a sleep, and false means that the whole wait was used up.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs `f` with standard output collected (gtest's own failure messages
// would be collected too, so checks go after it); returns the output.
std::string quietly(const std::function<void()>& f) {
    // gtest allows one capture of standard output at a time, so this helper must not run while a
    // test has its own capture open.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Configuration defaults, a recording runner (LED lines, entity look-ups)
// and the board's inputs restored afterwards.
class MonitorTest : public testing::Test {
protected:
    void SetUp() override {
        // The look-up of the SDI entity by name is answered with the path of the simulated
        // sub-device, newline included, as a command would print it.
        runner_->script(std::string("-e ") + sdi_entity, std::string(sim_subdev_path(sdi_entity)) + "\n");
        sim_inputs::instance().reset();
        // The count of reports belongs to the class, not to a monitor object, so without this
        // reset the first report of a test might not be the one that prints the report line.
        it66021_monitor::reset_report_count();
    }
    void TearDown() override {
        sim_inputs::instance().reset();
        config_set_defaults();
    }
    // Sets the video source of both streams. In the tests below, 0 makes a stream follow HDMI and
    // 1 makes it follow SDI.
    void set_inputs(uint32_t input0, uint32_t input1) {
        config_stream(0).venc_input = input0;
        config_stream(1).venc_input = input1;
    }
    // Looks for one exact line anywhere in the record. Order and repeats don't matter here; tests
    // that care about them compare the full list from lines().
    bool recorded(const std::string& line) {
        for (const auto& l : runner_->lines())
            if (l == line) return true;
        return false;
    }

    // Members are destroyed in reverse order, so the recording runner goes before the
    // configuration environment, and both are still there while TearDown() runs.
    config_test_env env_;
    scoped_recording_runner runner_;
};

// ---- HDMI reports ----------------------------------------------------------------------

struct hdmi_report {
    // The defaults describe a good report: status 0 and a 1920x1080p30 picture with 48000 Hz
    // audio. Tests change just the fields they are about; a width of 0 stands for no picture.
    uint32_t status = 0, width = 1920, height = 1080, rate = 30, interlaced = 0, audio = 48000, pixel_mode = 1;
    std::vector<uint8_t> bytes() const {
        // Eight 32-bit words in host byte order start at byte 16 and end at byte 48, so width lies
        // at byte 20 and the audio rate at byte 40. The report size has to be at least 48 for the
        // copy to fit; the rest stays zero.
        std::vector<uint8_t> r(it66021_monitor::report_size, 0);
        const uint32_t words[8] = {status, width, height, rate, interlaced, 0, audio, pixel_mode};
        memcpy(r.data() + 16, words, sizeof words);
        return r;
    }
};

// The temporary vector lives until the end of the full expression, so the pointer is good for the
// duration of the call and no longer. No monitor object is needed.
void handle(const hdmi_report& r) { it66021_monitor::handle_report(r.bytes().data()); }

}  // namespace

// Heights of 540, 288, 360 and 240 are stored as interlaced even when the report says progressive,
// while 480 needs the report's own flag. The rates probe both sides of each step: 35 gives 30, 36
// and 52 give 50, 53 and 65 give 60, and 66 gives 75. A rate of 0 falls into the lowest step.
TEST_F(MonitorTest, HdmiReportIsStoredWithForcedInterlaceAndRoundedRate) {
    const struct {
        uint32_t width, height, rate, interlaced;
        uint32_t want_interlaced, want_rate;
    } cases[] = {
        {1920, 540, 60, 0, 1, 60},  {1440, 288, 50, 0, 1, 50}, {1280, 360, 60, 0, 1, 60},
        {720, 288, 50, 0, 1, 50},   {720, 240, 60, 0, 1, 60},  {720, 480, 60, 1, 1, 60},
        {1920, 1080, 25, 0, 0, 30}, {1920, 1080, 30, 0, 0, 30}, {1920, 1080, 35, 0, 0, 30},
        {1920, 1080, 36, 0, 0, 50}, {1920, 1080, 50, 0, 0, 50}, {1920, 1080, 52, 0, 0, 50},
        {1920, 1080, 53, 0, 0, 60}, {1920, 1080, 59, 0, 0, 60}, {1920, 1080, 65, 0, 0, 60},
        {1920, 1080, 66, 0, 0, 75}, {1920, 1080, 120, 0, 0, 75}, {3840, 2160, 0, 0, 0, 30},
    };
    group_config& g = config_group();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.rate));
        g.vi_hdmi_cap_width = 1;  // anything else: the report is a change
        hdmi_report r;
        r.width = c.width, r.height = c.height, r.rate = c.rate, r.interlaced = c.interlaced;
        quietly([&] { handle(r); });
        EXPECT_EQ(g.vi_hdmi_cap_width, c.width);
        EXPECT_EQ(g.vi_hdmi_cap_height, c.height);
        EXPECT_EQ(g.vi_hdmi_cap_interlaced, c.want_interlaced);
        EXPECT_EQ(g.vi_hdmi_cap_framerate, c.want_rate);
        EXPECT_EQ(g.hdmi_locked, 1u);
    }
}

TEST_F(MonitorTest, HdmiReportLineIsPrintedForTheFirstAndEveryThirtiethPicture) {
    hdmi_report r;
    // The report says progressive, yet the expected line reads "1920x540i", because the height of
    // 540 forces the interlaced flag before the line is printed.
    r.width = 1920, r.height = 540, r.rate = 60, r.interlaced = 0, r.audio = 44100, r.pixel_mode = 2;
    testing::internal::CaptureStdout();
    handle(r);
    std::string first = testing::internal::GetCapturedStdout();
    // Position 0 asks for the line at the very start of the output; the text of a format change
    // may follow it.
    EXPECT_EQ(first.find("0.v:1920x540i@60 a:44100 pixel_mode:2\n"), 0u) << first;

    testing::internal::CaptureStdout();
    // Pictures 2 to 30 repeat the first one, so they neither reach the next printing turn nor
    // count as a change, and the capture has to stay empty.
    for (int i = 2; i <= 30; ++i) handle(r);
    hdmi_report none;
    none.width = 0;
    handle(none);  // without a picture: not counted
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    testing::internal::CaptureStdout();
    handle(r);  // the 31st with a picture (and a regained lock: a change)
    std::string again = testing::internal::GetCapturedStdout();
    EXPECT_EQ(again.find("0.v:1920x540i@60 a:44100 pixel_mode:2\n"), 0u) << again;
}

TEST_F(MonitorTest, HdmiFormatChangeNormalizesAndRestartsOnlyWhenAStreamTakesHdmi) {
    const struct {
        uint32_t input0, input1;
        bool restart;
    } cases[] = {{0, 0, true}, {1, 0, true}, {0, 1, true}, {1, 1, false}};
    // The reference stays valid for the loop because the configuration is one shared object;
    // config_set_defaults() is expected to change it in place.
    group_config& g = config_group();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.input0) + "/" + std::to_string(c.input1));
        config_set_defaults();
        set_inputs(c.input0, c.input1);
        // Stream 0 takes its encoding size from the input. Normalizing first derives that size
        // from the default format, so the 1280x720 seen later must come from the report.
        config_stream(0).venc_width_height_same_as_input = 1;
        config_normalize();
        // The generation is a running counter shared by the process, so a test reads it before the
        // step and looks at the difference, not at the value.
        uint64_t restarts = pipeline_restart_generation();
        hdmi_report r;
        r.width = 1280, r.height = 720, r.rate = 50;
        testing::internal::CaptureStdout();
        handle(r);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(g.vi_hdmi_cap_width, 1280u);
        EXPECT_EQ(g.vi_hdmi_cap_framerate, 50u);
        EXPECT_EQ(pipeline_restart_generation() - restarts, c.restart ? 1u : 0u);
        EXPECT_EQ(out.find("retart streams\n") != std::string::npos, c.restart) << out;
        if (c.input0 == 0) {  // the derived encoding size followed the new input
            EXPECT_EQ(config_stream(0).venc_width, 1280u);
            EXPECT_EQ(config_stream(0).venc_height, 720u);
        }

        // The same report again is no change: nothing stored, no restart.
        restarts = pipeline_restart_generation();
        // The second, identical report is captured separately, so that the restart text of the
        // first can't hide or imitate one here.
        testing::internal::CaptureStdout();
        handle(r);
        out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(pipeline_restart_generation(), restarts);
        EXPECT_EQ(out.find("retart streams"), std::string::npos) << out;
    }
}

TEST_F(MonitorTest, HdmiAudioRateCountsOnlyWhenAStreamTakesHdmiAudio) {
    // In these rows the audio counts as HDMI for aenc_input 0 on stream 0 and 10 on stream 1, but
    // not for 1 or 3. Storing the rate and restarting are separate decisions: the last row stores
    // 44100 but asks for no restart, as both streams take their video from SDI.
    const struct {
        const char* what;
        uint32_t aenc0, aenc1, venc0, venc1;
        bool stored, restart;
    } cases[] = {
        {"no stream takes the HDMI audio", 1, 3, 0, 0, false, false},
        {"stream 1 on aenc_input 10, streams on HDMI video", 1, 10, 0, 0, true, true},
        {"stream 0 on aenc_input 0, streams on SDI video", 0, 1, 1, 1, true, false},
    };
    group_config& g = config_group();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        config_set_defaults();
        config_stream(0).aenc_input = c.aenc0;
        config_stream(1).aenc_input = c.aenc1;
        set_inputs(c.venc0, c.venc1);
        hdmi_report r;
        // The stored format is set to what the report will carry, which rules out a restart caused
        // by the picture.
        g.vi_hdmi_cap_width = r.width;
        g.vi_hdmi_cap_height = r.height;
        g.vi_hdmi_cap_framerate = r.rate;
        g.vi_hdmi_cap_interlaced = 0;
        g.ai_samplerate = 48000;
        g.hdmi_locked = 1;  // the same picture as before: only the audio rate is new
        r.audio = 44100;
        uint64_t restarts = pipeline_restart_generation();
        testing::internal::CaptureStdout();
        handle(r);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(g.ai_samplerate, c.stored ? 44100u : 48000u);
        EXPECT_EQ(pipeline_restart_generation() - restarts, c.restart ? 1u : 0u);
        EXPECT_EQ(g.hdmi_locked, 1u);
    }
}

// Whatever audio rate the HDMI monitor stores, the settings files give back
// at the next start; a rate they would refuse is stored as no audio.
TEST_F(MonitorTest, HdmiAudioRateReadsBackAtTheNextStart) {
    config_test_env env;
    // Rates from 8000 to 192000 are kept as reported. The rows just outside, 7999 and 192001, and
    // the largest 32-bit value become 0, the same value that a report without audio gives.
    const struct {
        uint32_t reported, stored;
    } cases[] = {
        {8000, 8000},   {32000, 32000},   {44100, 44100},   {88200, 88200}, {96000, 96000},
        {176400, 176400}, {192000, 192000}, {0, 0},           {7999, 0},      {192001, 0},
        {0xFFFFFFFFu, 0},
    };
    group_config& g = config_group();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        config_set_defaults();
        config_stream(0).aenc_input = 0;  // stream 0 takes the HDMI audio
        set_inputs(0, 0);
        hdmi_report r;
        r.audio = c.reported;
        quietly([&] { handle(r); });
        EXPECT_EQ(g.ai_samplerate, c.stored);
        quietly([] { config_save(); });
        // Going back to the defaults between saving and loading makes sure that the rate checked
        // next was read from the files and is not left over in memory.
        config_set_defaults();
        quietly([] { config_load(); });
        EXPECT_EQ(g.ai_samplerate, c.stored);
    }
}

TEST_F(MonitorTest, HdmiReportWithoutPictureUnlocksAndBadStatusIsIgnored) {
    group_config& g = config_group();
    // The LED starts switched off, so the lock has to issue a command that can be found in the
    // record.
    set_hdmi_led(0, false);
    quietly([] { handle(hdmi_report()); });
    EXPECT_EQ(g.hdmi_locked, 1u);
    EXPECT_TRUE(recorded(led_line(431, true)));

    // The record is emptied before the bad report, not after it. The single LED line expected
    // further down thus also shows that the bad report touched no LED.
    runner_->clear();
    hdmi_report bad;
    bad.status = 1;
    bad.width = 720;
    handle(bad);  // ignored entirely
    EXPECT_EQ(g.hdmi_locked, 1u);
    EXPECT_EQ(g.vi_hdmi_cap_width, 1920u);

    uint64_t restarts = pipeline_restart_generation();
    hdmi_report none;
    none.width = 0;
    // Losing the picture is silent: the LED and the lock flag change, but nothing is printed and
    // no restart is asked for, even though the streams are on their default inputs.
    EXPECT_EQ(quietly([&] { handle(none); }), "");
    EXPECT_EQ(g.hdmi_locked, 0u);
    EXPECT_EQ(runner_->lines(), std::vector<std::string>{led_line(431, false)});
    EXPECT_EQ(g.vi_hdmi_cap_width, 1920u);  // the last format stays
    EXPECT_EQ(pipeline_restart_generation(), restarts);
}

TEST_F(MonitorTest, HdmiMonitorFollowsTheReceiverThroughItsNetlinkSocket) {
    group_config& g = config_group();
    set_inputs(0, 0);
    uint64_t restarts = pipeline_restart_generation();
    it66021_monitor monitor;
    monitor.running = true;
    // The monitor prints throughout: what it did is checked once the output
    // is collected.
    struct step {
        bool reached;
        uint32_t width, height, interlaced, rate, audio;
        uint64_t restarts;
    } at_start, after_change, after_unplug;
    // Copies the shared values at one moment of the run, with restarts counted from the start of
    // the test. The initializers follow the order of the fields in step, so a new field must be
    // put in the same place in both.
    auto snapshot = [&](bool reached) {
        return step{reached,
                    g.vi_hdmi_cap_width,
                    g.vi_hdmi_cap_height,
                    g.vi_hdmi_cap_interlaced,
                    g.vi_hdmi_cap_framerate,
                    g.ai_samplerate,
                    pipeline_restart_generation() - restarts};
    };
    testing::internal::CaptureStdout();
    std::thread thread([&] { monitor.run(); });
    // The default input (1920x1080p30, 48000 Hz) differs from the defaults.
    // A report's restart request is its handling's last act: waited for.
    auto restarted = [&](uint64_t n) { return [&, n] { return pipeline_restart_generation() - restarts >= n; }; };
    // The argument is evaluated before the body of snapshot(), so the wait is over when the values
    // are read. If the wait times out, the snapshot is still taken with reached false, and the
    // test goes on to stop and join the thread.
    at_start = snapshot(eventually(restarted(1)));
    // An interlaced 1080 signal is stored with its field height, 1080 / 2 = 540, and the field
    // rate of 50.
    sim_inputs::instance().apply("hdmi plug 1920x1080i50 audio=44100");
    after_change = snapshot(eventually(restarted(2)));
    sim_inputs::instance().apply("hdmi unplug");
    after_unplug = snapshot(eventually([&] { return g.hdmi_locked == 0; }));
    // Ends after the next report.
    monitor.running = false;
    sim_inputs::instance().apply("hdmi plug 1280x720p60");
    // The thread is joined before the capture ends, so the collected text includes what the
    // monitor printed last and no line escapes to the test's own output.
    thread.join();
    std::string out = testing::internal::GetCapturedStdout();

    // The checks use the snapshots, not the live configuration, because the closing 1280x720p60
    // report may have changed the stored format and the restart count by now.
    EXPECT_TRUE(at_start.reached) << out;
    EXPECT_EQ(at_start.height, 1080u);
    EXPECT_EQ(at_start.rate, 30u);
    EXPECT_EQ(at_start.restarts, 1u);
    EXPECT_TRUE(after_change.reached) << out;
    EXPECT_EQ(after_change.height, 540u);  // field height
    EXPECT_EQ(after_change.rate, 50u);
    EXPECT_EQ(after_change.restarts, 2u);
    EXPECT_TRUE(after_unplug.reached) << out;
    EXPECT_EQ(after_unplug.width, 1920u);  // the last format stays
    EXPECT_EQ(after_unplug.restarts, 2u);
    EXPECT_NE(out.find("0.v:1920x1080p@30 a:48000 pixel_mode:1\n"), std::string::npos) << out;
    // A value of -1 shows that the loop gave up its socket on the way out.
    EXPECT_EQ(monitor.socket.load(), -1);
}

// ---- SDI receiver ----------------------------------------------------------------------

namespace {

// An SDI receiver whose two queries answer as the test sets them.
class scripted_sdi_receiver : public sim_device {
public:
    // An errno of 0 lets the query succeed; another value makes it fail with that error. The two
    // are independent, so a test can fail one query and answer the other.
    int timing_errno = 0, interval_errno = 0;
    v4l2_bt_timings bt{};
    // The interval is the duration of a frame in seconds, so 1/30 means 30 frames a second.
    v4l2_fract interval{1, 30};

    // Hands out a real descriptor on /dev/null, so that the number is unique in the process and
    // can be closed like that of a true device.
    int open(int) override { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }
    int ioctl(int, unsigned long request, void* arg) override {
        if (request == VIDIOC_QUERY_DV_TIMINGS) {
            // The comma expression sets errno first and then returns -1, which is how a failing
            // ioctl reports to its caller.
            if (timing_errno) return errno = timing_errno, -1;
            static_cast<v4l2_dv_timings*>(arg)->bt = bt;
            return 0;
        }
        if (request == VIDIOC_SUBDEV_G_FRAME_INTERVAL) {
            if (interval_errno) return errno = interval_errno, -1;
            static_cast<v4l2_subdev_frame_interval*>(arg)->interval = interval;
            return 0;
        }
        // Requests that the script doesn't know fail with ENOTTY, the usual answer of a device
        // that lacks an ioctl.
        return errno = ENOTTY, -1;
    }
};

// Registers the scripted receiver and keeps it open for the life of the object. The device must be
// on the board before it can be opened, and the destructor undoes the steps in reverse, closing
// the descriptor before the path goes away.
struct scripted_device {
    const char* path = "/dev/test-sdi-receiver";
    // The receiver is shared with the board, so a test can change its answers through this pointer
    // while the descriptor stays open.
    std::shared_ptr<scripted_sdi_receiver> receiver = std::make_shared<scripted_sdi_receiver>();
    int fd = -1;
    scripted_device() {
        board().add_device(path, receiver);
        fd = devices().open(path, O_RDWR);
    }
    ~scripted_device() {
        devices().close(fd);
        board().remove_device(path);
    }
};

}  // namespace

TEST_F(MonitorTest, SdiQueryStoresFieldSizeAndFrameRatesOfTheSignal) {
    // The monitor keeps the rounded frame rate, while the configuration gets the field rate for
    // interlaced signals. For 1920x1080i59.94 the interval is 1001/30000, so 30000 / 1001 = 29.97
    // rounds to 30, the stored rate is 2 * 30 = 60 and the stored height 1080 / 2 = 540. The
    // printed lines keep the full height of 1080 and the frame rate.
    const struct {
        const char* input;
        uint32_t width, height, interlaced, rate;  // as stored
        int32_t frame_rate;                        // of the monitor
        const char* locked_line;
        const char* format_line;
    } cases[] = {
        {"sdi plug 1920x1080i59.94", 1920, 540, 1, 60, 30, "uhdsdi locked 1920x1080@1001 30000\n",
         "uhdsdi 1920x1080I30\n"},
        {"sdi plug 1920x1080p59.94", 1920, 1080, 0, 60, 60, "uhdsdi locked 1920x1080@1001 60000\n",
         "uhdsdi 1920x1080P60\n"},
        {"sdi plug 3840x2160p25", 3840, 2160, 0, 25, 25, "uhdsdi locked 3840x2160@1 25\n", "uhdsdi 3840x2160P25\n"},
        {"sdi plug 1920x1080i50", 1920, 540, 1, 50, 25, "uhdsdi locked 1920x1080@1 25\n", "uhdsdi 1920x1080I25\n"},
    };
    group_config& g = config_group();
    // The queries run on the test thread with a descriptor opened here, without the monitor's
    // event loop.
    int fd = devices().open(sim_subdev_path(sdi_entity), O_RDWR);
    ASSERT_GE(fd, 0);
    uhdsdi_monitor monitor;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        ASSERT_TRUE(sim_inputs::instance().apply(c.input));
        // Switching the LED off and then emptying the record gives each row the same start, so
        // that its lock produces exactly one command, the one that lights the LED.
        set_sdi_led(0, false);
        runner_->clear();
        testing::internal::CaptureStdout();
        monitor.query_timings(fd);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(g.sdi_locked, 1u);
        EXPECT_EQ(runner_->lines(), std::vector<std::string>{led_line(430, true)});
        EXPECT_EQ(g.vi_sdi_cap_width, c.width);
        EXPECT_EQ(g.vi_sdi_cap_height, c.height);
        EXPECT_EQ(g.vi_sdi_cap_interlaced, c.interlaced);
        EXPECT_EQ(g.vi_sdi_cap_framerate, c.rate);
        EXPECT_EQ(monitor.frame_rate, c.frame_rate);
        // Searching backwards from position 0 can match at the start alone, which makes this a
        // test for a prefix. Text about a restart may come after it.
        EXPECT_EQ(out.rfind(std::string(c.locked_line) + c.format_line, 0), 0u) << out;
    }
    devices().close(fd);
}

TEST_F(MonitorTest, SdiFormatChangeRestartsOnlyWhenAStreamTakesSdi) {
    const struct {
        uint32_t input0, input1;
        bool restart;
    } cases[] = {{0, 0, false}, {1, 0, true}, {0, 1, true}, {1, 1, true}};
    group_config& g = config_group();
    ASSERT_TRUE(sim_inputs::instance().apply("sdi plug 1280x720p50"));
    int fd = devices().open(sim_subdev_path(sdi_entity), O_RDWR);
    ASSERT_GE(fd, 0);
    uhdsdi_monitor monitor;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.input0) + "/" + std::to_string(c.input1));
        // The signal stays at 1280x720p50 through the loop. Restoring the defaults takes the
        // stored format away from it again, so the query finds a change in each row.
        config_set_defaults();
        set_inputs(c.input0, c.input1);
        config_stream(1).venc_width_height_same_as_input = 1;
        uint64_t restarts = pipeline_restart_generation();
        testing::internal::CaptureStdout();
        monitor.query_timings(fd);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(g.vi_sdi_cap_width, 1280u);  // stored and normalized whatever the streams take
        EXPECT_EQ(pipeline_restart_generation() - restarts, c.restart ? 1u : 0u);
        EXPECT_EQ(out.find("retart streams\n") != std::string::npos, c.restart) << out;
        // The encoding size of stream 1 follows the SDI signal just in the rows where that stream
        // takes SDI; elsewhere its size isn't checked.
        if (c.input1 == 1) {
            EXPECT_EQ(config_stream(1).venc_width, 1280u);
        }
    }
    devices().close(fd);
}

TEST_F(MonitorTest, SdiFailedQueryUnlocksKeepsTheFormatAndNamesTheError) {
    // The second query is made even when the first fails, so the first row prints two lines. Known
    // errors are printed by name and others as a negative number, so EIO, which is 5, gives -5.
    // When just the interval query fails, the timings line still appears with 0, and an ENOTTY
    // from the interval query adds no line of its own.
    const struct {
        int timing_errno, interval_errno;
        const char* out;
    } cases[] = {
        {ENOLCK, EINVAL, "VIDIOC_QUERY_DV_TIMINGS ENOLCK\nVIDIOC_SUBDEV_G_FRAME_INTERVAL EINVAL\n"},
        {ERANGE, 0, "VIDIOC_QUERY_DV_TIMINGS ERANGE\n"},
        {EPERM, 0, "VIDIOC_QUERY_DV_TIMINGS Operation not permitted (EPERM)\n"},
        {EIO, 0, "VIDIOC_QUERY_DV_TIMINGS -5\n"},
        {0, EINVAL, "VIDIOC_QUERY_DV_TIMINGS 0\nVIDIOC_SUBDEV_G_FRAME_INTERVAL EINVAL\n"},
        {0, ENOTTY, "VIDIOC_QUERY_DV_TIMINGS 0\n"},
    };
    group_config& g = config_group();
    scripted_device dev;
    dev.receiver->bt.width = 1920;
    dev.receiver->bt.height = 1080;
    uhdsdi_monitor monitor;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        // The row starts locked, with the LED lit and a width that differs from the 1920 the
        // receiver offers. Unlocking is then a visible change, and a format stored by mistake
        // would show.
        g.sdi_locked = 1;
        g.vi_sdi_cap_width = 720;
        set_sdi_led(0, true);
        runner_->clear();
        dev.receiver->timing_errno = c.timing_errno;
        dev.receiver->interval_errno = c.interval_errno;
        uint64_t restarts = pipeline_restart_generation();
        testing::internal::CaptureStdout();
        monitor.query_timings(dev.fd);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(g.sdi_locked, 0u);
        EXPECT_EQ(runner_->lines(), std::vector<std::string>{led_line(430, false)});
        EXPECT_EQ(g.vi_sdi_cap_width, 720u);
        // This holds in the last two rows as well, where the timings query did deliver 1920: one
        // failed query is enough to drop the result of the other.
        EXPECT_EQ(monitor.width, 0u);
        EXPECT_EQ(pipeline_restart_generation(), restarts);
    }
}

TEST_F(MonitorTest, SdiZeroNumeratorOrZeroWidthIsNoSignalWithoutAFault) {
    group_config& g = config_group();
    // Both streams take SDI, so a wrongly detected change would show up as a restart.
    set_inputs(1, 1);
    scripted_device dev;
    uhdsdi_monitor monitor;

    // Numerator 0: rate 0, no division.
    dev.receiver->bt.width = 1920;
    dev.receiver->bt.height = 1080;
    dev.receiver->interval = {0, 30000};
    quietly([&] { monitor.query_timings(dev.fd); });
    EXPECT_EQ(monitor.frame_rate, 0);
    // The lock depends on the width, not on the rate: 1920 wide with rate 0 counts as a signal.
    EXPECT_EQ(g.sdi_locked, 1u);
    EXPECT_EQ(g.vi_sdi_cap_width, 1920u);

    // Width 0: unlocked, nothing stored, no restart.
    dev.receiver->bt.width = 0;
    dev.receiver->interval = {1, 30};
    g.vi_sdi_cap_width = 720;
    uint64_t restarts = pipeline_restart_generation();
    std::string out = quietly([&] { monitor.query_timings(dev.fd); });
    EXPECT_EQ(g.sdi_locked, 0u);
    EXPECT_EQ(g.vi_sdi_cap_width, 720u);
    EXPECT_EQ(monitor.frame_rate, 30);
    EXPECT_EQ(pipeline_restart_generation(), restarts);
    // The whole output is compared, so neither the format line nor a restart text may follow. The
    // locked line itself is printed from the raw answers even though the width of 0 leaves the
    // input unlocked.
    EXPECT_EQ(out, "uhdsdi locked 0x1080@1 30\n");
}

TEST_F(MonitorTest, SdiMonitorFollowsReceiverEventsOnItsSubDevice) {
    group_config& g = config_group();
    set_inputs(0, 1);
    ASSERT_TRUE(sim_inputs::instance().apply("sdi plug 1920x1080p30"));
    uint64_t restarts = pipeline_restart_generation();
    uhdsdi_monitor monitor;
    monitor.running = true;
    // The monitor prints throughout: what it did is checked once the output
    // is collected.
    struct step {
        bool reached;
        uint32_t width, rate;
        uint64_t restarts;
    } at_start, after_change, after_unplug;
    // Reads the stored format and the restarts since the start of the test. It is called once the
    // awaited state is reached, before the next input command can change the values.
    auto snapshot = [&](bool reached) {
        return step{reached, g.vi_sdi_cap_width, g.vi_sdi_cap_framerate, pipeline_restart_generation() - restarts};
    };
    testing::internal::CaptureStdout();
    std::thread thread([&] { monitor.run(); });
    // The query at thread start stores the format and asks for a restart;
    // the request is its last act, so it is what is waited for.
    auto restarted = [&](uint64_t n) { return [&, n] { return pipeline_restart_generation() - restarts >= n; }; };
    at_start = snapshot(eventually(restarted(1)));
    // The new signal raises an event on the sub-device, and the monitor queries the timings again
    // in answer to it.
    sim_inputs::instance().apply("sdi plug 1280x720p50");
    after_change = snapshot(eventually(restarted(2)));
    sim_inputs::instance().apply("sdi unplug");
    after_unplug = snapshot(eventually([&] { return g.sdi_locked == 0; }));
    sim_inputs::instance().apply("sdi event underflow");
    // Once taken, an event is handled before the loop looks at the flag.
    const bool underflow_taken = eventually([] { return sim_inputs::instance().sdi_events_queued() == 0; });
    // Ends after the next event.
    monitor.running = false;
    // The event gives the loop something to take, so that it gets to look at the cleared flag and
    // the join can finish.
    sim_inputs::instance().apply("sdi event overflow");
    thread.join();
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(at_start.reached) << out;
    EXPECT_EQ(at_start.width, 1920u);
    EXPECT_EQ(at_start.rate, 30u);
    EXPECT_EQ(at_start.restarts, 1u);
    EXPECT_TRUE(after_change.reached) << out;
    EXPECT_EQ(after_change.restarts, 2u);
    EXPECT_TRUE(after_unplug.reached) << out;
    EXPECT_EQ(after_unplug.width, 1280u);  // the last format stays
    // The live counter can be read here after the join, because the closing overflow event brings
    // no new format and so no further restart.
    EXPECT_EQ(pipeline_restart_generation() - restarts, 2u);  // unplugging asks nothing
    EXPECT_TRUE(underflow_taken);
    // The entries that span two lines also check the order: the line of the event is followed
    // directly by the first line of the query it set off.
    for (const char* line : {"uhdsdi 1920x1080P30\n", "error V4L2_EVENT_SOURCE_CHANGE\nuhdsdi locked 1280x720@1 50\n",
                             "error V4L2_EVENT_SOURCE_CHANGE\nVIDIOC_QUERY_DV_TIMINGS ENOLCK\n",
                             "V4L2_EVENT_XLNXSDIRX_UNDERFLOW error\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST_F(MonitorTest, SdiMonitorWithoutItsSubDeviceEndsAtOnce) {
    std::string path = sim_subdev_path(sdi_entity);
    // This pointer keeps the receiver alive while it is off the board, so that the same object,
    // with its state, can be put back for later tests.
    auto receiver = board().device(path);
    board().remove_device(path);
    uhdsdi_monitor monitor;
    // With the flag set, the loop would go on if the device could be opened. The return of run()
    // on this thread is therefore due to the failed open.
    monitor.running = true;
    testing::internal::CaptureStdout();
    monitor.run();
    std::string out = testing::internal::GetCapturedStdout();
    board().add_device(path, receiver);
    EXPECT_EQ(out, "error open " + path + "\n");
}

TEST_F(MonitorTest, SdiCrcCountIsTheSignedUpperHalfOfTheControl) {
    ASSERT_TRUE(sim_inputs::instance().apply("sdi crc 7"));
    EXPECT_EQ(read_sdi_rx_control(), 7);
    // The count 65535 is the 16-bit pattern 0xFFFF, which reads as -1 when taken as signed.
    ASSERT_TRUE(sim_inputs::instance().apply("sdi crc 65535"));
    EXPECT_EQ(read_sdi_rx_control(), -1);
    ASSERT_TRUE(sim_inputs::instance().apply("sdi crc 0"));
    EXPECT_EQ(read_sdi_rx_control(), 0);
}

// ---- regained lock and receiver faults ---------------------------------------------

// A picture after none counts as a change even in the format it had: the
// stream on the no-signal picture captures again.
TEST_F(MonitorTest, HdmiRegainedLockInTheSameFormatRestartsOnce) {
    group_config& g = config_group();
    // Stream 0 has to take HDMI here, otherwise a regained lock would ask for no restart and the
    // test would see nothing.
    set_inputs(0, 1);
    quietly([] { handle(hdmi_report()); });
    ASSERT_EQ(g.hdmi_locked, 1u);
    const uint64_t restarts = pipeline_restart_generation();
    quietly([] { handle(hdmi_report()); });  // the same again: nothing
    EXPECT_EQ(pipeline_restart_generation(), restarts);
    hdmi_report none;
    none.width = 0;
    quietly([&] { handle(none); });
    EXPECT_EQ(g.hdmi_locked, 0u);
    EXPECT_EQ(pipeline_restart_generation(), restarts);
    const std::string out = quietly([] { handle(hdmi_report()); });
    EXPECT_EQ(g.hdmi_locked, 1u);
    EXPECT_EQ(pipeline_restart_generation(), restarts + 1);
    EXPECT_NE(out.find("retart streams"), std::string::npos);
    // Once the lock is back, the same report is no change again, so the counter has to stay at one
    // restart.
    quietly([] { handle(hdmi_report()); });
    EXPECT_EQ(pipeline_restart_generation(), restarts + 1);
}

namespace {

// CPU time the thread has used, in ms.
double thread_cpu_ms(std::thread& t) {
    // The CPU clock belongs to the thread behind the handle, so the thread must not have been
    // joined yet.
    clockid_t id;
    if (pthread_getcpuclockid(t.native_handle(), &id) != 0) return -1;
    timespec ts{};
    clock_gettime(id, &ts);
    // Seconds are multiplied by 1000 and nanoseconds divided by a million: 0 s and 12500000 ns
    // give 12.5 ms.
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// A second of a fault that fails every call of the monitor: the faults the
// monitor took and the CPU time it used meanwhile. A monitor that retried
// at once would take thousands and use the second (even on a busy machine,
// where it gets less CPU, it takes far more than a paused loop).
struct fault_second {
    int taken;
    double cpu_ms;
};
fault_second one_second_of(receiver_fault fault, const char* line, std::thread& monitor) {
    sim_inputs& in = sim_inputs::instance();
    // This must equal the count written in the command text, because the wait below recognizes the
    // first fault by the number left falling under it. It is large enough that the faults don't
    // run out within the second.
    const int plenty = 1000000000;
    EXPECT_TRUE(in.apply(line));
    // From the first fault the monitor takes on.
    EXPECT_TRUE(eventually([&] { return in.receiver_faults_left(fault) < plenty; }));
    // The count and the CPU time are read after the first fault, so the start of the fault isn't
    // measured, just the steady state that follows.
    const int before = in.receiver_faults_left(fault);
    const double cpu = thread_cpu_ms(monitor);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    fault_second r{before - in.receiver_faults_left(fault), thread_cpu_ms(monitor) - cpu};
    // The faults left over are withdrawn; with nearly a billion pending, the monitor would
    // otherwise not get a good report or event again.
    in.set_receiver_fault(fault, 0);
    return r;
}

}  // namespace

// Failed and empty receives pause the monitor (about 100 ms each), and a
// good report afterwards is handled.
TEST_F(MonitorTest, HdmiMonitorPausesOnReceiveFaultsAndGoesOn) {
    group_config& g = config_group();
    set_inputs(0, 0);
    it66021_monitor monitor;
    monitor.running = true;
    testing::internal::CaptureStdout();
    std::thread thread([&] { monitor.run(); });
    const bool locked = eventually([&] { return g.hdmi_locked == 1 && g.vi_hdmi_cap_width == 1920; });
    const fault_second failed = one_second_of(receiver_fault::hdmi_recv, "fault hdmi recv 1000000000", thread);
    const fault_second empty = one_second_of(receiver_fault::hdmi_empty, "fault hdmi empty 1000000000", thread);
    // The format differs from the one locked at the start, so seeing it stored proves that the
    // loop survived both kinds of fault.
    sim_inputs::instance().apply("hdmi plug 1280x720p60");
    const bool handled = eventually([&] { return g.vi_hdmi_cap_width == 1280 && g.vi_hdmi_cap_framerate == 60; });
    monitor.running = false;
    sim_inputs::instance().apply("hdmi plug 1920x1080p30");  // one more report ends the loop
    thread.join();
    testing::internal::GetCapturedStdout();

    EXPECT_TRUE(locked);
    for (const auto& f : {failed, empty}) {
        EXPECT_GE(f.taken, 1);
        EXPECT_LE(f.taken, 25);       // one a pause of 100 ms: about 10
        EXPECT_LT(f.cpu_ms, 100.0);   // a spinning loop uses the whole second
    }
    EXPECT_TRUE(handled);
}

// Reports with a non-zero status or shorter than the words read are not
// applied; the next good one is.
TEST_F(MonitorTest, HdmiMonitorIgnoresBadAndShortReports) {
    group_config& g = config_group();
    set_inputs(0, 0);
    sim_inputs& in = sim_inputs::instance();
    it66021_monitor monitor;
    monitor.running = true;
    testing::internal::CaptureStdout();
    std::thread thread([&] { monitor.run(); });
    const bool locked = eventually([&] { return g.hdmi_locked == 1 && g.vi_hdmi_cap_width == 1920; });
    struct outcome {
        bool sent, unchanged, applied;
    } results[2];
    // The enum value and the command text of a pair must name the same fault: the text arms it,
    // and the enum value is used to count and clear it.
    const std::pair<receiver_fault, const char*> faults[] = {{receiver_fault::hdmi_status, "fault hdmi status 1000"},
                                                             {receiver_fault::hdmi_short, "fault hdmi short 1000"}};
    const char* formats[] = {"hdmi plug 1280x720p50", "hdmi plug 720x576p50"};
    const uint32_t widths[] = {1280, 720};
    // The second format is 720 wide and the first leaves 1280 behind, so neither round can pass on
    // a width stored earlier.
    for (int i = 0; i < 2; ++i) {
        in.apply(faults[i].second);
        in.apply(formats[i]);
        // Two bad reports out: the plug's and the next second's.
        results[i].sent = eventually([&] { return in.receiver_faults_left(faults[i].first) <= 998; });
        // Read while the fault is still armed. After it is cleared, a good report could store the
        // new width at any moment.
        results[i].unchanged = g.vi_hdmi_cap_width != widths[i];
        in.set_receiver_fault(faults[i].first, 0);
        // No new plug is needed: the input still has the format, and the next report without a
        // fault carries it.
        results[i].applied = eventually([&] { return g.vi_hdmi_cap_width == widths[i]; });
    }
    monitor.running = false;
    in.apply("hdmi plug 1920x1080p30");
    thread.join();
    testing::internal::GetCapturedStdout();

    EXPECT_TRUE(locked);
    for (const auto& r : results) {
        EXPECT_TRUE(r.sent);
        EXPECT_TRUE(r.unchanged);
        EXPECT_TRUE(r.applied);
    }
}

// A failing DQEVENT pauses the SDI monitor; events afterwards are handled.
TEST_F(MonitorTest, SdiMonitorPausesOnEventFaultsAndGoesOn) {
    group_config& g = config_group();
    set_inputs(0, 1);
    ASSERT_TRUE(sim_inputs::instance().apply("sdi plug 1920x1080p30"));
    uhdsdi_monitor monitor;
    monitor.running = true;
    testing::internal::CaptureStdout();
    std::thread thread([&] { monitor.run(); });
    const bool locked = eventually([&] { return g.sdi_locked == 1; });
    // The lock is awaited first, so the query at the start of the thread is done and the measured
    // second covers failing event calls.
    const fault_second failed = one_second_of(receiver_fault::sdi_dqevent, "fault sdi dqevent 1000000000", thread);
    sim_inputs::instance().apply("sdi plug 1280x720p50");
    const bool handled = eventually([&] { return g.vi_sdi_cap_width == 1280 && g.vi_sdi_cap_framerate == 50; });
    monitor.running = false;
    // As the loop looks at its flag after an event, one more is sent to let it end; an overflow
    // doesn't alter the format.
    sim_inputs::instance().apply("sdi event overflow");
    thread.join();
    testing::internal::GetCapturedStdout();

    EXPECT_TRUE(locked);
    EXPECT_GE(failed.taken, 1);
    EXPECT_LE(failed.taken, 25);
    EXPECT_LT(failed.cpu_ms, 100.0);
    EXPECT_TRUE(handled);
}

// Timing queries failing with ERANGE or EPERM: unlocked, the line naming
// the error, the format kept; the next good query stores the new one.
TEST_F(MonitorTest, SdiTimingErrorsFromTheReceiverUnlockAndNameTheError) {
    // The trailing 1 arms a single failure, so one query fails and the next is answered again.
    const struct {
        const char* fault;
        const char* line;
    } cases[] = {{"fault sdi timings erange 1", "VIDIOC_QUERY_DV_TIMINGS ERANGE\n"},
                 {"fault sdi timings eperm 1", "VIDIOC_QUERY_DV_TIMINGS Operation not permitted (EPERM)\n"}};
    group_config& g = config_group();
    set_inputs(0, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        sim_inputs& in = sim_inputs::instance();
        ASSERT_TRUE(in.apply("sdi plug 1920x1080p30"));
        uhdsdi_monitor monitor;
        monitor.running = true;
        testing::internal::CaptureStdout();
        std::thread thread([&] { monitor.run(); });
        const bool locked = eventually([&] { return g.sdi_locked == 1 && g.vi_sdi_cap_width == 1920; });
        // The fault is armed before the plug, because the plug's event triggers the query that has
        // to run into it.
        in.apply(c.fault);
        in.apply("sdi plug 1280x720p50");
        const bool unlocked = eventually([&] { return g.sdi_locked == 0; });
        // The receiver already has a 1280 wide signal at this point, so a width of 1920 shows that
        // the failed query stored nothing.
        const uint32_t kept = g.vi_sdi_cap_width;
        // The rate of 60 sets this signal apart from the 720p50 one whose query failed, so the
        // wait can't be met by a late result of the latter.
        in.apply("sdi plug 1280x720p60");
        const bool stored = eventually([&] { return g.sdi_locked == 1 && g.vi_sdi_cap_framerate == 60; });
        monitor.running = false;
        in.apply("sdi event overflow");
        thread.join();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(locked);
        EXPECT_TRUE(unlocked);
        EXPECT_EQ(kept, 1920u);
        EXPECT_TRUE(stored);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        // Puts the simulated receiver back to its initial state for the next row, which starts a
        // new monitor. The thread has been joined, so nothing is reading from it.
        in.reset();
    }
}

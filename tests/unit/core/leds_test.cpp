/*
 * Checks the commands sent when LEDs switch, the reading of a button's GPIO value file, and hooks
 * that hand back their argument. A scoped_recording_runner collects the commands, which the tests
 * compare with text built by echo_line. LED state outlives a test, so the LED tests first switch
 * the LED off and clear the recording; the expected list is fixed only from there. temp_gpio_tree
 * points the code at a scratch directory instead of /sys/class/gpio.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/leds.h"
#include "platform/command_runner.h"

namespace {

struct led_line {
    const char* name;
    std::function<void(bool)> set;
    int gpio;
};

std::vector<led_line> led_lines() {
    return {
        {"sdi", [](bool on) { set_sdi_led(0, on); }, 430},
        {"hdmi", [](bool on) { set_hdmi_led(0, on); }, 431},
        {"record", [](bool on) { set_record_led(on); }, 362},
    };
}

// Level 0 means on and level 1 off: set(true) on "record" is expected as "echo 0 >
// /sys/class/gpio/gpio362/value".
std::string echo_line(const std::string& root, int level, int gpio) {
    return "echo " + std::to_string(level) + " > " + root + "/gpio" + std::to_string(gpio) + "/value";
}

// A temporary GPIO tree installed as the GPIO root for the test's lifetime.
class temp_gpio_tree {
public:
    temp_gpio_tree() {
        // mkdtemp replaces the X's in place, so this must be a writable array, not a pointer to a
        // literal.
        char pattern[] = "/tmp/gpio_test_XXXXXX";
        root_ = mkdtemp(pattern);
        set_gpio_root(root_);
    }
    ~temp_gpio_tree() {
        set_gpio_root("");
        // With an error_code remove_all reports failure without throwing; an exception leaving a
        // destructor would end the test program.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    void write_value(int gpio, const std::string& text) {
        std::string dir = root_ + "/gpio" + std::to_string(gpio);
        // Fails harmlessly when the directory exists from an earlier write; the stream below then
        // truncates the old value.
        mkdir(dir.c_str(), 0755);
        std::ofstream(dir + "/value") << text;
    }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

}  // namespace

TEST(Leds, CommandRunsOnlyWhenTheStateChanges) {
    for (const auto& led : led_lines()) {
        SCOPED_TRACE(led.name);
        scoped_recording_runner runner;
        led.set(false);  // whatever an earlier test left
        runner->clear();
        led.set(true);
        led.set(true);
        led.set(false);
        led.set(false);
        led.set(true);
        const std::string root = "/sys/class/gpio";
        EXPECT_EQ(runner->lines(), (std::vector<std::string>{echo_line(root, 0, led.gpio),
                                                             echo_line(root, 1, led.gpio),
                                                             echo_line(root, 0, led.gpio)}));
        for (const auto& c : runner->calls()) EXPECT_EQ(c.kind, 'r');
        led.set(false);
    }
}

TEST(Leds, CommandsUseTheGpioRootInUse) {
    temp_gpio_tree tree;
    scoped_recording_runner runner;
    set_sdi_led(0, false);
    runner->clear();
    set_sdi_led(0, true);
    set_sdi_led(0, false);
    EXPECT_EQ(runner->lines(),
              (std::vector<std::string>{echo_line(tree.root(), 0, 430), echo_line(tree.root(), 1, 430)}));
}

TEST(Leds, RecordButtonIsPressedOnlyAtLevelZero) {
    temp_gpio_tree tree;
    EXPECT_EQ(gpio363_active(), 0) << "missing value file reads as not pressed";
    struct {
        const char* text;
        int pressed;
    } cases[] = {
        {"0\n", 1}, {"0", 1}, {"1\n", 0}, {"", 0}, {"x\n", 0}, {"7\n", 0},
    };
    // An atoi-style conversion would turn "" and "x" into 0, the pressed level, so these rows
    // require unreadable text to count as not pressed.
    for (const auto& c : cases) {
        tree.write_value(363, c.text);
        EXPECT_EQ(gpio363_active(), c.pressed) << '"' << c.text << '"';
    }
}

TEST(Leds, AudioStateAndHooksDriveNoHardware) {
    scoped_recording_runner runner;
    set_audio_led_state(0, true);
    EXPECT_TRUE(audio_led_state());
    set_audio_led_state(0, false);
    EXPECT_FALSE(audio_led_state());
    const char* address = "192.168.1.5";
    EXPECT_EQ(network_led_hook(address), address);
    EXPECT_EQ(sap_led_hook(7), 7);
    EXPECT_EQ(internet_led_hook(3), 3);
    EXPECT_EQ(stream_led_hook(1, 0), 1);
    EXPECT_EQ(modem_led_hook(1), 1);
    EXPECT_EQ(wifi_led_hook(0), 0);
    EXPECT_TRUE(runner->lines().empty());
}

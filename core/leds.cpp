/*
 * Switches LEDs by running an echo command that writes a level into the line's sysfs value file,
 * and reads the record button from the same tree. drive_led remembers the last requested state of
 * each LED and acts on changes. Paths are built from gpio_root() at each use, so a replaced root
 * applies to later writes and reads alike.
 */
#include "core/leds.h"

#include <stdlib.h>

#include <atomic>
#include <mutex>

#include "core/file_utils.h"
#include "platform/command_runner.h"

namespace {

struct gpio_settings {
    std::mutex lock;
    std::string root = "/sys/class/gpio";
};

gpio_settings& settings() {
    static gpio_settings s;
    return s;
}

std::string value_path(int line) { return gpio_root() + "/gpio" + std::to_string(line) + "/value"; }

// One output line whose LED lights at level 0. A failed command goes
// unnoticed; the state is stored anyway so it is not repeated.
void drive_led(std::atomic<bool>& state, int line, bool on) {
    // The exchange stores and compares in one step, so of two threads asking for the same change
    // just one runs the command.
    if (state.exchange(on) == on) return;
    commands()->run(std::string("echo ") + (on ? "0" : "1") + " > " + value_path(line));
}

// Since the states start as false, a first request for off runs no command and the line keeps the
// level it had.
std::atomic<bool> sdi_led{false};
std::atomic<bool> hdmi_led{false};
std::atomic<bool> record_led{false};
std::atomic<bool> audio_present{false};

}  // namespace

std::string gpio_root() {
    gpio_settings& s = settings();
    std::lock_guard<std::mutex> g(s.lock);
    return s.root;
}

void set_gpio_root(const std::string& root) {
    gpio_settings& s = settings();
    std::lock_guard<std::mutex> g(s.lock);
    s.root = root.empty() ? "/sys/class/gpio" : root;
}

void set_sdi_led(int, bool on) { drive_led(sdi_led, 430, on); }
void set_hdmi_led(int, bool on) { drive_led(hdmi_led, 431, on); }
void set_record_led(bool on) { drive_led(record_led, 362, on); }

void set_audio_led_state(int, bool present) { audio_present.store(present); }
bool audio_led_state() { return audio_present.load(); }

int gpio363_active() {
    std::string text = read_file(value_path(363));
    const char* begin = text.c_str();
    char* end = nullptr;
    // Parsing stops at the newline after the digit: "0\n" reads as level 0 and returns 1, "1\n"
    // returns 0.
    long level = strtol(begin, &end, 10);
    if (end == begin) return 0;  // unreadable or no number: not pressed
    return level == 0 ? 1 : 0;
}

const char* network_led_hook(const char* address) { return address; }
int sap_led_hook(int sap_result) { return sap_result; }
int internet_led_hook(int state) { return state; }
int stream_led_hook(int stream, int) { return stream; }
int modem_led_hook(int state) { return state; }
int wifi_led_hook(int state) { return state; }

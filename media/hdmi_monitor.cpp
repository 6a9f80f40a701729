#include "media/hdmi_monitor.h"

#include <errno.h>
#include <linux/netlink.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>

#include <cstring>
#include <vector>

#include "core/config_checks.h"
#include "core/config_records.h"
#include "core/leds.h"
#include "core/pipeline.h"
#include "media/input_monitors.h"
#include "platform/device_io.h"

namespace {

constexpr int netlink_protocol = 21;
constexpr uint32_t netlink_group = 0x10;
// Bytes of a report that carry the words read (up to the pixel mode).
constexpr size_t report_used = 48;

std::atomic<int>& report_count() {
    static std::atomic<int> count{0};
    return count;
}

uint32_t word(const uint8_t* report, size_t offset) {
    uint32_t v;
    memcpy(&v, report + offset, sizeof v);
    return v;
}

// Sizes the receiver reports as one field of an interlaced format, whatever
// its own flag says.
bool field_size(uint32_t width, uint32_t height) {
    static const uint32_t sizes[][2] = {{1920, 540}, {1440, 288}, {1280, 360}, {720, 288}, {720, 240}};
    for (const auto& s : sizes)
        if (width == s[0] && height == s[1]) return true;
    return false;
}

uint32_t rounded_rate(uint32_t rate) {
    if (rate > 65) return 75;
    if (rate >= 53) return 60;
    if (rate >= 36) return 50;
    return 30;
}

bool takes_hdmi_audio(const stream_config& s) { return s.aenc_input == 0 || s.aenc_input == 10; }

void sleep_one_second() {
    timespec left{1, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

it66021_monitor::~it66021_monitor() {
    if (thread && thread->joinable()) thread->detach();
}

void it66021_monitor::reset_report_count() { report_count().store(0); }

void it66021_monitor::handle_report(const uint8_t* report) {
    if (word(report, 16) != 0) return;
    group_config& group = config_group();
    uint32_t width = word(report, 20);
    if (width == 0) {
        group.hdmi_locked = 0;
        set_hdmi_led(0, false);
        return;
    }
    uint32_t height = word(report, 24);
    uint32_t rate = rounded_rate(word(report, 28));
    uint32_t interlace = word(report, 32);
    if (field_size(width, height)) interlace = 1;
    // A rate the settings could not keep is no usable audio: the next start
    // must read back what this run stored.
    uint32_t reported_audio_rate = word(report, 40);
    uint32_t audio_rate = input_sample_rate_kept(reported_audio_rate) ? reported_audio_rate : 0;
    uint32_t pixel_mode = word(report, 44);

    const stream_config& s0 = config_stream(0);
    const stream_config& s1 = config_stream(1);
    bool audio_change = (takes_hdmi_audio(s0) || takes_hdmi_audio(s1)) && audio_rate != group.ai_samplerate;
    // A picture after none (unplugged, or the first report) counts as a
    // change too: a stream on the no-signal picture must capture again even
    // when the input comes back in the format it had.
    bool changed = audio_change || group.hdmi_locked == 0 || interlace != group.vi_hdmi_cap_interlaced ||
                   width != group.vi_hdmi_cap_width || height != group.vi_hdmi_cap_height ||
                   rate != group.vi_hdmi_cap_framerate;

    // A line for the 1st, 31st, 61st ... report with a picture.
    int count = report_count().fetch_add(1) + 1;
    if (count % 30 == 1)
        printf("%d.v:%dx%d%s@%d a:%d pixel_mode:%d\n", 0, static_cast<int>(width), static_cast<int>(height),
               interlace ? "i" : "p", static_cast<int>(rate), static_cast<int>(reported_audio_rate),
               static_cast<int>(pixel_mode));

    if (changed) {
        group.ai_samplerate = audio_rate;
        group.vi_hdmi_cap_interlaced = interlace;
        group.vi_hdmi_cap_width = width;
        group.vi_hdmi_cap_height = height;
        group.vi_hdmi_cap_framerate = rate;
        config_normalize();
        if (s0.venc_input == 0 || s1.venc_input == 0) {
            puts("retart streams");
            request_pipeline_restart();
        }
    }
    group.hdmi_locked = 1;
    set_hdmi_led(0, true);
}

void it66021_monitor::run() {
    device_io& io = devices();
    std::vector<uint8_t> report(report_size, 0);

    while (running.load()) {
        int fd = io.socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, netlink_protocol);
        socket.store(fd);
        if (fd < 0) {
            puts("create netlink socket error");
        } else {
            sockaddr_nl address{};
            address.nl_family = AF_NETLINK;
            address.nl_pid = 0;
            address.nl_groups = netlink_group;
            if (io.bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) break;
            io.close(fd);
            socket.store(-1);
            puts("bind netlink socket failed");
        }
        sleep_one_second();
    }

    while (running.load()) {
        int fd = socket.load();
        if (fd < 0) break;
        ssize_t n = io.recv(fd, report.data(), report.size(), 0);
        // A failed or short receive leaves an old report in the buffer: it is
        // not applied again. Pause on errors and on empty results (a socket
        // shut down answers 0 at once) so a broken socket does not spin.
        if (n < static_cast<ssize_t>(report_used)) {
            if (n == 0 || (n < 0 && errno != EINTR)) {
                timespec pause{0, 100 * 1000 * 1000};
                nanosleep(&pause, nullptr);
            }
            continue;
        }
        handle_report(report.data());
    }

    int fd = socket.exchange(-1);
    if (fd >= 0) io.close(fd);
}

void start_it66021_monitor() {
    // Never destroyed: the thread runs until the process ends.
    static it66021_monitor* monitor = new it66021_monitor();
    monitor->running.store(true);
    if (monitor->thread && monitor->thread->joinable()) monitor->thread->detach();
    monitor->thread = std::make_shared<std::thread>([] { monitor->run(); });
}

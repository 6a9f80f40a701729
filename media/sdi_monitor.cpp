/*
 * Keeps the shared group configuration in step with the SDI input. A thread opens the receiver,
 * subscribes to its events, queries the signal once and then again at source changes. A usable
 * signal updates lock flag, LED and capture format and may request a pipeline restart; a lost one
 * clears only lock flag and LED. Apart from the thread, the CRC counter is read through a
 * descriptor of its own.
 */
#include "media/sdi_monitor.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>
#include <stdio.h>
#include <time.h>

#include <string>

#include "core/config_records.h"
#include "core/leds.h"
#include "core/pipeline.h"
#include "media/input_monitors.h"
#include "media/video_pipeline.h"
#include "platform/device_io.h"

namespace {

constexpr uint32_t event_source_change = V4L2_EVENT_SOURCE_CHANGE;  // 5
constexpr uint32_t event_underflow = 0x8000201;
constexpr uint32_t event_overflow = 0x8000202;
constexpr uint32_t control_crc_errors = 0x0098ca06;

// 0, or the negated error number of a failed request.
int request(int fd, unsigned long code, void* arg) { return devices().ioctl(fd, code, arg) == 0 ? 0 : -errno; }

// Takes the negated error number that request() returns.
void print_timing_failure(int r) {
    switch (r) {
        case -ENOLCK: puts("VIDIOC_QUERY_DV_TIMINGS ENOLCK"); break;
        case -ERANGE: puts("VIDIOC_QUERY_DV_TIMINGS ERANGE"); break;
        case -EPERM: puts("VIDIOC_QUERY_DV_TIMINGS Operation not permitted (EPERM)"); break;
        default: printf("VIDIOC_QUERY_DV_TIMINGS %d\n", r); break;
    }
}

}  // namespace

// Destroying a std::thread that is still joinable terminates the process, so it is detached first.
uhdsdi_monitor::~uhdsdi_monitor() {
    if (thread && thread->joinable()) thread->detach();
}

void uhdsdi_monitor::query_timings(int fd) {
    v4l2_dv_timings timings{};
    int timing_result = request(fd, VIDIOC_QUERY_DV_TIMINGS, &timings);
    v4l2_subdev_frame_interval interval{};
    interval.pad = 0;
    int interval_result = request(fd, VIDIOC_SUBDEV_G_FRAME_INTERVAL, &interval);
    // Cleared before the results are looked at, so a failed query leaves zeros instead of the
    // former signal's values.
    width = height = interlaced = 0;
    frame_rate = 0;

    group_config& group = config_group();
    // Both answers are needed: a size without a frame interval counts as no signal.
    if (timing_result != 0 || interval_result != 0) {
        // No signal: the last stored format stays for the next lock.
        group.sdi_locked = 0;
        set_sdi_led(0, false);
        print_timing_failure(timing_result);
        if (interval_result == -EINVAL) puts("VIDIOC_SUBDEV_G_FRAME_INTERVAL EINVAL");
        return;
    }

    const v4l2_bt_timings& bt = timings.bt;
    uint32_t numerator = interval.interval.numerator;
    uint32_t denominator = interval.interval.denominator;
    printf("uhdsdi locked %dx%d@%d %d\n", static_cast<int>(bt.width), static_cast<int>(bt.height),
           static_cast<int>(numerator), static_cast<int>(denominator));

    width = bt.width;
    height = bt.height;
    interlaced = bt.interlaced;
    // 1001/60000 and the like count as the whole rate (60).
    int32_t num = numerator == 1001 ? 1000 : static_cast<int32_t>(numerator);
    // The interval is seconds per frame, so the rate is its inverse in whole frames: 1001/30000
    // becomes 30000 / 1000 = 30. A zero numerator gives 0 instead of a division by zero.
    frame_rate = num == 0 ? 0 : static_cast<int32_t>(denominator) / num;

    // A query can succeed and still report no width; that is treated as no signal too.
    if (width == 0) {
        group.sdi_locked = 0;
        set_sdi_led(0, false);
        return;
    }
    group.sdi_locked = 1;
    set_sdi_led(0, true);
    // The capture format is per field for an interlaced signal.
    group.vi_sdi_cap_interlaced = interlaced;
    // 1080 interlaced lines at 30 frames are stored as 540 lines at 60 fields per second.
    group.vi_sdi_cap_width = width;
    group.vi_sdi_cap_height = interlaced ? height >> 1 : height;
    group.vi_sdi_cap_framerate = static_cast<uint32_t>(interlaced ? frame_rate * 2 : frame_rate);
    printf("uhdsdi %dx%d%s%d\n", static_cast<int>(width), static_cast<int>(height), interlaced ? "I" : "P",
           static_cast<int>(frame_rate));

    // Runs before the restart request, so the restarted streams find the normalized configuration.
    config_normalize();
    if (config_stream(0).venc_input == 1 || config_stream(1).venc_input == 1) {
        puts("retart streams");
        request_pipeline_restart();
    }
}

void uhdsdi_monitor::run() {
    device_io& io = devices();
    std::string path = sdi_rx_subdev_path();
    int fd = io.open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        printf("error open %s\n", path.c_str());
        return;
    }

    const uint32_t events[] = {event_source_change, event_underflow, event_overflow};
    // Only a failed source-change subscription is reported, as format tracking depends on it; the
    // other two events merely print messages.
    for (uint32_t type : events) {
        v4l2_event_subscription subscription{};
        subscription.type = type;
        subscription.id = 0;
        subscription.flags = 0;
        int r = request(fd, VIDIOC_SUBSCRIBE_EVENT, &subscription);
        if (type == event_source_change && r != 0) printf("VIDIOC_SUBSCRIBE_EVENT error=%d\n", r);
    }

    // A signal that is already present need not raise an event, so it is queried once before
    // waiting.
    query_timings(fd);

    while (running.load()) {
        v4l2_event event{};
        // The node is opened without O_NONBLOCK, so this normally sleeps until an event comes. A
        // cleared `running` is therefore noticed only after the next event or failed request.
        if (request(fd, VIDIOC_DQEVENT, &event) != 0) {
            // A sub-device that keeps failing must not spin a core.
            timespec pause{0, 100 * 1000 * 1000};
            nanosleep(&pause, nullptr);
            continue;
        }
        switch (event.type) {
            case event_underflow: puts("V4L2_EVENT_XLNXSDIRX_UNDERFLOW error"); break;
            case event_overflow: puts("OVERFLOW"); break;
            case event_source_change:
                puts("error V4L2_EVENT_SOURCE_CHANGE");
                query_timings(fd);
                break;
            default: puts("error unknow VIDIOC_DQEVENT"); break;
        }
    }
    io.close(fd);
}

void start_uhdsdi_monitor() {
    // Never destroyed: the thread runs until the process ends.
    static uhdsdi_monitor* monitor = new uhdsdi_monitor();
    monitor->running.store(true);
    // Replacing the pointer can destroy the old std::thread object, which must not be joinable
    // then.
    if (monitor->thread && monitor->thread->joinable()) monitor->thread->detach();
    monitor->thread = std::make_shared<std::thread>([] { monitor->run(); });
}

// Returns 0 on failure as well, so callers cannot tell an error from a zero count.
int32_t read_sdi_rx_control() {
    // Opened on the first call that succeeds and kept for the process.
    static std::atomic<int> descriptor{-1};
    int fd = descriptor.load();
    if (fd < 0) {
        std::string path = sdi_rx_subdev_path();
        fd = devices().open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            printf("error open %s\n", path.c_str());
            return 0;
        }
        // Two first callers may both open the node. The exchange lets one descriptor win; on
        // failure it writes the winner's into `expected`, which the loser then uses.
        int expected = -1;
        if (!descriptor.compare_exchange_strong(expected, fd)) {
            devices().close(fd);  // another caller opened it first
            fd = expected;
        }
    }
    v4l2_control control{};
    control.id = control_crc_errors;
    int r = devices().ioctl(fd, VIDIOC_G_CTRL, &control);
    if (r != 0) {
        printf("error VIDIOC_G_CTRL %d\n", r);
        return 0;
    }
    // The count is the signed upper half of the value: 0x00030000 gives 3, 0xFFFF0000 gives -1.
    return static_cast<int16_t>(static_cast<uint32_t>(control.value) >> 16);
}

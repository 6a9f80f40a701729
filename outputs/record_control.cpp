/*
 * Other threads only leave requests here: the setters store a value and raise a pending flag, and
 * the hot-plug monitor queues disk events. record_poll counts ticks and, at different rates, runs
 * the steps that carry the requests out: start or stop, mount or unmount, free space. The outcome
 * lives in config_system(), where `record` is the wish and `recording` is the fact; the two differ
 * when a start was refused. goto_recording decides whether a start is possible.
 */
#include "outputs/record_control.h"

#include <stdio.h>

#include "core/config_records.h"
#include "core/leds.h"
#include "core/pipeline.h"
#include "outputs/disk_writer.h"
#include "outputs/record_disk.h"
#include "outputs/recorder.h"

namespace {

// Null means no writer is installed and record_writer falls back to the_disk_writer().
std::atomic<disk_writer*> g_writer{nullptr};

void cut() { record_sink(0, nullptr, 0); }

void stop_recording() {
    auto& sys = config_system();
    if (!sys.recording) return;
    cut();
    sys.recording = 0;
}

// Takes the same route as a web request, so the next record_step also clears sys.record; nothing
// stops at once.
void request_stop(record_control& rc) {
    rc.record_value = 0;
    rc.record_pending = 1;
}

void record_step(record_control& rc) {
    auto& sys = config_system();
    // Taken before it is carried out: a request made meanwhile (the start
    // runs commands) stays pending for the next step instead of being lost.
    if (rc.record_pending.exchange(0)) {
        const int32_t want = rc.record_value;
        sys.record = want ? 1 : 0;
        if (want) {
            // goto_recording refuses while slow is set, so a requested start has to clear it
            // first.
            sys.slow = 0;
            if (!sys.recording) goto_recording();
        } else {
            stop_recording();
        }
    }
    const int32_t button = gpio363_active();
    int32_t* h = rc.button_history;
    // Shifts only on a change, so the history holds the last three differing levels however long
    // the button is held.
    if (button != h[2]) {
        h[0] = h[1];
        h[1] = h[2];
        h[2] = button;
        // Toggles on release: from {0,0,0} a press gives {0,0,1} and the release {0,1,0}.
        if (h[2] == 0 && h[1] == 1 && h[0] == 0) {
            printf("record_button %d\n", 0);
            sys.record = sys.record ? 0 : 1;
            if (!sys.record)
                stop_recording();
            else if (!sys.recording)
                goto_recording();
        }
    }
    // Follows `recording`, not `record`, so a refused start leaves the LED off.
    set_record_led(sys.recording != 0);
}

void mount_step(record_control& rc) {
    if (rc.mount_pending.exchange(0)) {
        if (rc.mount_value)
            check_record_disk();
        else if (!config_system().recording)
            unmount_record_disk();
    }
    handle_disk_event();
}

void space_step(record_control& rc) {
    // Nonzero also when the disk cannot be measured, so that asks for a stop too.
    if (check_disk_full() != 0) request_stop(rc);
    drop_vanished_disk();
}

}  // namespace

record_control& record_control::instance() {
    static record_control rc;
    return rc;
}

// Only the event queue is locked here; button_history and poll_tick are plain fields, so this must
// not run alongside record_poll.
void record_control::reset() {
    record_value = record_pending = mount_value = mount_pending = 0;
    button_history[0] = button_history[1] = button_history[2] = 0;
    poll_tick = 0;
    std::lock_guard<std::mutex> g(events_lock);
    disk_events.clear();
}

disk_writer* set_record_writer(disk_writer* writer) { return g_writer.exchange(writer); }

disk_writer& record_writer() {
    disk_writer* w = g_writer.load();
    return w ? *w : the_disk_writer();
}

void record_poll() {
    record_control& rc = record_control::instance();
    // The first tick is 1. A stop requested by space_step at tick 2800 is carried out by
    // record_step at tick 2835.
    const uint32_t t = ++rc.poll_tick;
    if (t % 50 == 35) record_step(rc);
    if (t % 3 == 2) mount_step(rc);
    if (t % 3000 == 2800) space_step(rc);
}

void goto_recording() {
    auto& sys = config_system();
    enable_record_output();
    // Refreshes the flags tested below; `slow` is not among them.
    check_record_disk();
    printf("goto_recording %d %d %d %d\n", int(sys.exist), int(sys.unformat), int(sys.full), int(sys.slow));
    if (sys.exist && !sys.unformat && !sys.full && !sys.slow) {
        // The mount must be writable before `recording` goes up.
        remount_disk_rw();
        // Cleared first: a block pushed in between must not find an old period start.
        sys.record_start_ts.store(0);
        sys.recording = 1;
    } else {
        remount_disk_ro();
    }
}

void handle_disk_event() {
    record_control& rc = record_control::instance();
    std::pair<int32_t, int32_t> event;
    {
        // Held only to take one event, so queue_disk_event does not wait for the mounting below.
        std::lock_guard<std::mutex> g(rc.events_lock);
        if (rc.disk_events.empty()) return;
        event = rc.disk_events.front();
        rc.disk_events.pop_front();
    }
    if (event.first) {
        printf("insert %d\n", event.second);
        check_record_disk();
        return;
    }
    printf("remove %d\n", event.second);
    const int32_t mounted_kind = config_system().is_usb ? 1 : 0;
    // Losing the other kind of disk changes nothing: with an SD card mounted (0), a USB removal
    // (1) ends here.
    if (event.second != mounted_kind) return;
    unmount_record_disk();
    request_stop(rc);
    // Another disk may still be plugged in and can take over the mount point.
    check_record_disk();
}

void set_record_request(int start) {
    record_control& rc = record_control::instance();
    // Value before flag, so the step that takes the flag reads this value or a newer one. Two
    // quick requests merge into the last.
    rc.record_value = start;
    rc.record_pending = 1;
}

void set_mount_request(int mount) {
    record_control& rc = record_control::instance();
    rc.mount_value = mount;
    rc.mount_pending = 1;
}

void queue_disk_event(int action, int kind) {
    record_control& rc = record_control::instance();
    std::lock_guard<std::mutex> g(rc.events_lock);
    rc.disk_events.emplace_back(action, kind);
}

int remove_record_files() { return delete_recordings(); }

void enable_record_output() {
    if (config_stream(0).http_ts_enable) return;
    config_stream(0).http_ts_enable = 1;
    request_pipeline_restart();
}

void follow_record_wish() {
    auto& sys = config_system();
    if (sys.record && !sys.recording)
        goto_recording();
    else if (!sys.record && sys.recording)
        stop_recording();
}

// The recorder's control loop, run by the "disk.writer" thread between
// blocks: web requests, the record button and LED, disk events and the free
// space.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

class disk_writer;

struct record_control {
    std::atomic<int32_t> record_value{0};
    std::atomic<int32_t> record_pending{0};
    std::atomic<int32_t> mount_value{0};
    std::atomic<int32_t> mount_pending{0};
    int32_t button_history[3] = {0, 0, 0};  // oldest first
    uint32_t poll_tick = 0;
    std::mutex events_lock;
    std::deque<std::pair<int32_t, int32_t>> disk_events;  // {1 inserted / 0 removed, 1 USB / 0 SD}

    static record_control& instance();
    // Back to the start state (tests).
    void reset();
};

// One control step (writer thread only).
void record_poll();
void goto_recording();
void handle_disk_event();

// The writer that record_sink and record_poll's cuts use: the process-wide
// one unless a test installs its own (null restores it); the unit tests keep
// one without a thread installed throughout.
// Returns the one installed before.
disk_writer* set_record_writer(disk_writer* writer);
disk_writer& record_writer();

// Not called by the program.
// Turns stream 0's transport-stream output on (restarting the pipeline when
// it was off).
void enable_record_output();
// Makes `recording` follow `record`.
void follow_record_wish();

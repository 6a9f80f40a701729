// Monitor of the SDI receiver: waits for its sub-device's events and queries
// the signal's timings at the start and after every source change.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

class uhdsdi_monitor {
public:
    uhdsdi_monitor() = default;
    ~uhdsdi_monitor();
    uhdsdi_monitor(const uhdsdi_monitor&) = delete;
    uhdsdi_monitor& operator=(const uhdsdi_monitor&) = delete;

    // Thread body: opens the receiver's sub-device, subscribes to its events
    // and handles them while `running` is set.
    void run();
    // Queries timings and frame interval on the open sub-device `fd`; on a
    // signal stores the capture format, normalizes and, when a stream takes
    // SDI, asks for a restart.
    void query_timings(int fd);

    std::atomic<bool> running{false};
    std::shared_ptr<std::thread> thread;
    // Last query (0 when it failed): frame size as reported, frames per
    // second, interlace flag. Written by the monitor thread only.
    uint32_t width = 0, height = 0;
    int32_t frame_rate = 0;
    uint32_t interlaced = 0;
};

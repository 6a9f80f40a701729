// Monitor of the IT66021 HDMI receiver: the driver sends a 1040-byte report
// to netlink protocol 21, group 0x10, every second and at every change.
//
// Report: netlink header (16 bytes), then native 32-bit words: status (0
// valid) at 16, width (0: no signal) at 20, height (field height when
// interlaced) at 24, picture rate at 28, interlaced flag at 32, audio sample
// rate at 40, pixel mode at 44.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

class it66021_monitor {
public:
    static constexpr size_t report_size = 1040;

    it66021_monitor() = default;
    ~it66021_monitor();
    it66021_monitor(const it66021_monitor&) = delete;
    it66021_monitor& operator=(const it66021_monitor&) = delete;

    // Thread body: opens and binds the socket (retrying every second), then
    // handles the reports while `running` is set.
    void run();
    // Applies one report (report_size bytes) to the lock flag, LED and the
    // HDMI capture format.
    static void handle_report(const uint8_t* report);
    // The count of valid reports with a picture starts again at 0 (tests).
    static void reset_report_count();

    std::atomic<int> socket{-1};
    std::atomic<bool> running{false};
    std::shared_ptr<std::thread> thread;
};

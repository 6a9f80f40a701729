// The kernel's device events for the recording disks: a USB disk (sda) or an
// SD card (mmcblk0, mmcblk1) arriving or leaving becomes a disk event of the
// recorder (queue_disk_event, which main hands in: the recorder lives above
// the device layer).
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <thread>

// action 1 inserted, 0 removed; kind 1 USB disk, 0 SD card.
using disk_event_sink = void (*)(int action, int kind);

void start_usb_monitor(disk_event_sink sink);

// A disk event read from an event header: action 1 inserted, 0 removed;
// kind 1 USB disk, 0 SD card.
struct disk_event {
    int action = 0;
    int kind = 0;
};
// The header ("add@/devices/platform/.../block/sda") of an event; false for
// everything that is not one of the four disk events.
bool classify_uevent(const char* header, disk_event& event);

class usb_monitor {
public:
    static usb_monitor& instance();
    usb_monitor();
    explicit usb_monitor(disk_event_sink sink) : sink_(sink) {}
    void set_sink(disk_event_sink sink) { sink_ = sink; }
    ~usb_monitor();

    // Sets the running flag and starts the thread (once).
    void start();
    // Tests: clears the flag and waits for the thread (it notices within
    // its poll time-out).
    void stop();
    void run();

private:
    std::atomic<bool> running_{false};
    std::atomic<int> socket_{-1};
    std::shared_ptr<std::thread> thread_;
    disk_event_sink sink_ = nullptr;
};

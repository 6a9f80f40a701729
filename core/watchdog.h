// Hardware watchdog "/dev/watchdog0", fed by the "timer" thread once a tick.
#pragma once
#include "platform/device_io.h"

class watchdog_device {
public:
    explicit watchdog_device(device_io& io, const char* path = "/dev/watchdog0");
    // With `enabled` false does nothing. The first enabled call opens the
    // device (close-on-exec) and sets a 30 s timeout; a failed open prints
    // "open watchdog failed." and leaves no watchdog for good. Every call then
    // sends a keep-alive. The device is never closed.
    void keepalive(bool enabled);
    bool is_open() const { return fd_ >= 0; }

private:
    device_io& io_;
    const char* path_;
    bool tried_ = false;
    int fd_ = -1;
};

// The process's watchdog, switched by the "-w" option (watchdog_enable).
void watchdog_keepalive();

#include "core/watchdog.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <stdio.h>

#include "core/config_records.h"

watchdog_device::watchdog_device(device_io& io, const char* path) : io_(io), path_(path) {}

void watchdog_device::keepalive(bool enabled) {
    if (!enabled) return;
    if (!tried_) {
        tried_ = true;
        // Descriptor 0 is a valid descriptor here: an opened watchdog that is
        // never fed would reset the appliance.
        int fd = io_.open(path_, O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            puts("open watchdog failed.");
            return;
        }
        fd_ = fd;
        int timeout = 30;
        io_.ioctl(fd_, WDIOC_SETTIMEOUT, &timeout);
    }
    if (fd_ >= 0) io_.ioctl(fd_, WDIOC_KEEPALIVE, nullptr);
}

void watchdog_keepalive() {
    // Only the timer thread feeds it.
    static watchdog_device device(devices());
    device.keepalive(config_system().watchdog_enable != 0);
}

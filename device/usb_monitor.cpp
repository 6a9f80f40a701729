#include "device/usb_monitor.h"

#include <linux/netlink.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/device_io.h"

namespace {

bool starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// The first occurrence of `tail` in the header stands at its end.
bool ends_with_first(const char* header, const char* tail) {
    const char* at = strstr(header, tail);
    return at && at[strlen(tail)] == '\0';
}

// Sleeps a second in small steps, so a stop is not held up.
void pause_second(const std::atomic<bool>& running) {
    for (int i = 0; i < 10 && running.load(); ++i) usleep(100000);
}

}  // namespace

bool classify_uevent(const char* header, disk_event& event) {
    int action;
    if (starts_with(header, "add@/devices/platform/"))
        action = 1;
    else if (starts_with(header, "remove@/devices/platform/"))
        action = 0;
    else
        return false;
    int kind;
    if (ends_with_first(header, "/block/sda"))
        kind = 1;
    else if (ends_with_first(header, "/block/mmcblk0") || ends_with_first(header, "/block/mmcblk1"))
        kind = 0;
    else
        return false;
    event.action = action;
    event.kind = kind;
    return true;
}

usb_monitor& usb_monitor::instance() {
    // Never destroyed: its thread runs until the process ends.
    static usb_monitor* m = new usb_monitor;
    return *m;
}

usb_monitor::usb_monitor() = default;

usb_monitor::~usb_monitor() { stop(); }

void usb_monitor::start() {
    if (running_.exchange(true)) return;
    thread_ = std::make_shared<std::thread>([this] { run(); });
}

void usb_monitor::stop() {
    running_.store(false);
    if (thread_ && thread_->joinable()) thread_->join();
    thread_.reset();
}

void usb_monitor::run() {
    device_io& io = devices();
    while (running_.load()) {
        int fd = io.socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        if (fd < 0) {
            printf("create netlink socket error\n");
            pause_second(running_);
            continue;
        }
        // Without the right to force the size, the ordinary limit will do.
        const int size = 0x1000000;
        if (io.setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            io.setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        struct sockaddr_nl addr;
        memset(&addr, 0, sizeof addr);
        addr.nl_family = AF_NETLINK;
        addr.nl_pid = static_cast<uint32_t>(getpid());
        addr.nl_groups = 1;
        if (io.bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
            io.close(fd);
            printf("bind usb socket failed\n");
            pause_second(running_);
            continue;
        }
        socket_.store(fd);
        char buf[4096];
        while (running_.load()) {
            struct pollfd p = {fd, POLLIN, 0};
            if (io.poll(&p, 1, 200) <= 0) continue;
            memset(buf, 0, sizeof buf);
            struct sockaddr_nl from;
            socklen_t from_length = sizeof from;
            memset(&from, 0, sizeof from);
            // At most 4095 bytes: the header is always terminated.
            ssize_t n = io.recvfrom(fd, buf, sizeof buf - 1, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&from),
                                    &from_length);
            if (n <= 0) continue;
            // Only the kernel announces disks: any other sender could make
            // the recorder mount what it names.
            if (from_length < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
            disk_event e;
            if (classify_uevent(buf, e) && sink_) sink_(e.action, e.kind);
        }
        socket_.store(-1);
        io.close(fd);
    }
}

void start_usb_monitor(disk_event_sink sink) {
    usb_monitor::instance().set_sink(sink);
    usb_monitor::instance().start();
}

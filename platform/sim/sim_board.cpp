/*
 * Routes device calls by descriptor. open() finds a simulated device by path and records in open_
 * which device the new descriptor belongs to; later calls look that up and go to the device, or to
 * the kernel when the board does not own the descriptor. Since the descriptors are real, select()
 * and poll() need no routing. lock_ guards the tables only and is released before a device is
 * called, so devices can call back into the board. The watchdog here is one such device, which
 * counts its feeds and publishes them to a file.
 */
#include "platform/sim/sim_board.h"

#include "platform/sim/sim_media_devices.h"
#include "platform/sim/sim_uevents.h"
#include "platform/sim/sim_serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

// Defaults for devices that override little: the descriptor is a real one, so the other calls can
// go to the kernel, while a request code means nothing to it and gets the error of an unknown
// ioctl.
int sim_device::ioctl(int, unsigned long, void*) {
    errno = ENOTTY;
    return -1;
}

ssize_t sim_device::read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }

ssize_t sim_device::write(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }

void* sim_device::mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return ::mmap(addr, length, prot, flags, fd, offset);
}

int sim_device::bind(int fd, const struct sockaddr* addr, socklen_t length) { return ::bind(fd, addr, length); }

ssize_t sim_device::recv(int fd, void* buf, size_t count, int flags) { return ::recv(fd, buf, count, flags); }

ssize_t sim_device::recvfrom(int fd, void* buf, size_t count, int flags, struct sockaddr* from,
                             socklen_t* from_length) {
    return ::recvfrom(fd, buf, count, flags, from, from_length);
}

int sim_device::setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    return ::setsockopt(fd, level, name, value, length);
}

// The eventfd carries no data; it just gives the caller a real descriptor with a number of its
// own.
int sim_watchdog::open(int) {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd >= 0) {
        std::lock_guard<std::mutex> g(lock_);
        ++opens_;
        publish();
    }
    return fd;
}

// The keepalive ignores arg, so null is fine there, while both timeout requests need a pointer.
// The timeout is stored and reported back, but no timer runs on it.
int sim_watchdog::ioctl(int, unsigned long request, void* arg) {
    std::lock_guard<std::mutex> g(lock_);
    switch (request) {
        case WDIOC_KEEPALIVE:
            ++feeds_;
            publish();
            return 0;
        case WDIOC_SETTIMEOUT:
            if (!arg) {
                errno = EFAULT;
                return -1;
            }
            timeout_ = *static_cast<int*>(arg);
            publish();
            return 0;
        case WDIOC_GETTIMEOUT:
            if (!arg) {
                errno = EFAULT;
                return -1;
            }
            *static_cast<int*>(arg) = timeout_;
            return 0;
        default:
            errno = ENOTTY;
            return -1;
    }
}

// Each write is one feed, whatever its content or length, and is reported as fully written.
ssize_t sim_watchdog::write(int, const void*, size_t count) {
    std::lock_guard<std::mutex> g(lock_);
    ++feeds_;
    publish();
    return static_cast<ssize_t>(count);
}

void sim_watchdog::on_close(int) {}

long sim_watchdog::feeds() const {
    std::lock_guard<std::mutex> g(lock_);
    return feeds_;
}

long sim_watchdog::opens() const {
    std::lock_guard<std::mutex> g(lock_);
    return opens_;
}

int sim_watchdog::timeout() const {
    std::lock_guard<std::mutex> g(lock_);
    return timeout_;
}

// Called with lock_ held, so the three values belong together. Without a state directory, or when
// the file cannot be opened, nothing is written and the watchdog call still succeeds.
void sim_watchdog::publish() const {
    std::string dir = sim_board::state_dir();
    if (dir.empty()) return;
    std::string path = dir + "/watchdog";
    std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "we");
    if (!f) return;
    fprintf(f, "opens %ld\nfeeds %ld\ntimeout %d\n", opens_, feeds_, timeout_);
    fclose(f);
    // rename() replaces the old file in one step, so a reader sees the previous or the new state,
    // never a half-written one.
    rename(tmp.c_str(), path.c_str());
}

sim_board::sim_board() : watchdog_(std::make_shared<sim_watchdog>()) {
    devices_["/dev/watchdog0"] = watchdog_;
    // The helpers get *this because board() is still constructing its static object; calling
    // board() from them would re-enter that initialization. lock_ is not held, so they can use
    // add_device().
    register_sim_media_devices(*this);
    register_sim_uevents(*this);
    register_sim_serial_ports(*this);
}

std::string sim_board::state_dir() {
    const char* d = getenv("ENCODERD_SIM_STATE");
    return d ? d : "";
}

// Replaces a device already at that path. Descriptors opened before keep the old one, since open_
// holds its own reference; the same goes for remove_device().
void sim_board::add_device(const std::string& path, std::shared_ptr<sim_device> device) {
    std::lock_guard<std::mutex> g(lock_);
    devices_[path] = std::move(device);
}

void sim_board::remove_device(const std::string& path) {
    std::lock_guard<std::mutex> g(lock_);
    devices_.erase(path);
}

std::shared_ptr<sim_device> sim_board::device(const std::string& path) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = devices_.find(path);
    return it == devices_.end() ? nullptr : it->second;
}

// Enters a descriptor that did not come from open(), so that later calls on it reach the device.
void sim_board::adopt(int fd, std::shared_ptr<sim_device> device) {
    std::lock_guard<std::mutex> g(lock_);
    open_[fd] = std::move(device);
}

// Returns a reference of its own, so the device stays alive through a call even if another thread
// closes the descriptor or removes the device meanwhile. Null means the kernel handles it.
std::shared_ptr<sim_device> sim_board::owner(int fd) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = open_.find(fd);
    return it == open_.end() ? nullptr : it->second;
}

int sim_board::open(const char* path, int flags, mode_t) {
    std::shared_ptr<sim_device> dev = path ? device(path) : nullptr;
    if (!dev) {
        errno = ENOENT;
        return -1;
    }
    // Runs without lock_; device() has already released it.
    int fd = dev->open(flags);
    if (fd < 0) return -1;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    std::lock_guard<std::mutex> g(lock_);
    open_[fd] = dev;
    return fd;
}

// The order matters. The entry goes first, while the kernel cannot yet give the number to someone
// else, so a new open() cannot lose its entry. on_close() comes before the real close because a
// device may still use the descriptor, as the capture node does to drain its counter.
int sim_board::close(int fd) {
    std::shared_ptr<sim_device> dev;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = open_.find(fd);
        if (it != open_.end()) {
            dev = it->second;
            open_.erase(it);
        }
    }
    if (dev) dev->on_close(fd);
    return ::close(fd);
}

int sim_board::ioctl(int fd, unsigned long request, void* arg) {
    auto dev = owner(fd);
    if (dev) return dev->ioctl(fd, request, arg);
    return ::ioctl(fd, request, arg);
}

ssize_t sim_board::read(int fd, void* buf, size_t count) {
    auto dev = owner(fd);
    return dev ? dev->read(fd, buf, count) : ::read(fd, buf, count);
}

ssize_t sim_board::write(int fd, const void* buf, size_t count) {
    auto dev = owner(fd);
    return dev ? dev->write(fd, buf, count) : ::write(fd, buf, count);
}

void* sim_board::mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    auto dev = owner(fd);
    return dev ? dev->mmap(addr, length, prot, flags, fd, offset) : ::mmap(addr, length, prot, flags, fd, offset);
}

int sim_board::munmap(void* addr, size_t length) { return ::munmap(addr, length); }

int sim_board::select(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* timeout) {
    return ::select(nfds, r, w, e, timeout);
}

int sim_board::poll(struct pollfd* fds, nfds_t nfds, int timeout) { return ::poll(fds, nfds, timeout); }

void sim_board::add_socket_factory(socket_factory factory) {
    std::lock_guard<std::mutex> g(lock_);
    socket_factories_.push_back(factory);
}

// Asks the factories in the order they were added. -2 means "not mine, ask the next"; any other
// result is final, including -1 with the factory's errno.
int sim_board::socket(int domain, int type, int protocol) {
    std::vector<socket_factory> factories;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Copied so the factories run without lock_ and can call adopt(), which takes it.
        factories = socket_factories_;
    }
    for (socket_factory f : factories) {
        int fd = f(domain, type, protocol);
        if (fd != -2) return fd;
    }
    // A netlink socket that no factory claimed fails here; other domains get a real socket.
    if (domain == AF_NETLINK) {
        // The board's kernel sockets are simulated; nothing reaches the host's.
        errno = EAFNOSUPPORT;
        return -1;
    }
    return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}

int sim_board::bind(int fd, const struct sockaddr* addr, socklen_t length) {
    auto dev = owner(fd);
    return dev ? dev->bind(fd, addr, length) : ::bind(fd, addr, length);
}

ssize_t sim_board::recv(int fd, void* buf, size_t count, int flags) {
    auto dev = owner(fd);
    return dev ? dev->recv(fd, buf, count, flags) : ::recv(fd, buf, count, flags);
}

ssize_t sim_board::recvfrom(int fd, void* buf, size_t count, int flags, struct sockaddr* from,
                            socklen_t* from_length) {
    auto dev = owner(fd);
    return dev ? dev->recvfrom(fd, buf, count, flags, from, from_length)
               : ::recvfrom(fd, buf, count, flags, from, from_length);
}

int sim_board::setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    auto dev = owner(fd);
    return dev ? dev->setsockopt(fd, level, name, value, length) : ::setsockopt(fd, level, name, value, length);
}

// Built on first use, and just once even if several threads arrive together.
sim_board& board() {
    static sim_board b;
    return b;
}

device_io& devices() { return board(); }

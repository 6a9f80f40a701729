/*
 * Hands each device call straight to the C library function of the same name, and passes results
 * and errno back untouched. The object holds no state, so threads can share the one instance that
 * libc_devices() gives out. Descriptors made by open() and socket() are marked close-on-exec on
 * the way.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/device_io.h"

namespace {

class libc_device_io : public device_io {
public:
    // The leading :: matters in these forwards: without it the name would find the member itself
    // and recurse. O_CLOEXEC is added whatever the caller passes, so a program started later by
    // exec does not inherit the device and keep it open.
    int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags | O_CLOEXEC, mode); }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
    ssize_t read(int fd, void* buf, size_t count) override { return ::read(fd, buf, count); }
    ssize_t write(int fd, const void* buf, size_t count) override { return ::write(fd, buf, count); }
    void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) override {
        return ::mmap(addr, length, prot, flags, fd, offset);
    }
    int munmap(void* addr, size_t length) override { return ::munmap(addr, length); }
    int select(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* timeout) override {
        return ::select(nfds, r, w, e, timeout);
    }
    int poll(struct pollfd* fds, nfds_t nfds, int timeout) override { return ::poll(fds, nfds, timeout); }
    int socket(int domain, int type, int protocol) override { return ::socket(domain, type | SOCK_CLOEXEC, protocol); }
    int bind(int fd, const struct sockaddr* addr, socklen_t length) override { return ::bind(fd, addr, length); }
    ssize_t recv(int fd, void* buf, size_t count, int flags) override { return ::recv(fd, buf, count, flags); }
    ssize_t recvfrom(int fd, void* buf, size_t count, int flags, struct sockaddr* from,
                     socklen_t* from_length) override {
        return ::recvfrom(fd, buf, count, flags, from, from_length);
    }
    int setsockopt(int fd, int level, int name, const void* value, socklen_t length) override {
        return ::setsockopt(fd, level, name, value, length);
    }
};

}  // namespace

device_io& libc_devices() {
    static libc_device_io io;
    return io;
}

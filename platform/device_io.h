// One seam for every open/ioctl/mmap/read/write/select of an appliance device
// (capture nodes, audio DMA proxy, OSD planes, fps counters, input switch,
// watchdog, the monitors' netlink sockets). On the appliance it is the C
// library; on a PC it is the simulated board, which hands out real descriptors
// (memfd, eventfd, socketpair) so that select() and mmap() behave normally.
#pragma once
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

class device_io {
public:
    virtual ~device_io() = default;
    virtual int open(const char* path, int flags, mode_t mode = 0) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual ssize_t read(int fd, void* buf, size_t count) = 0;
    virtual ssize_t write(int fd, const void* buf, size_t count) = 0;
    virtual void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) = 0;
    virtual int munmap(void* addr, size_t length) = 0;
    virtual int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout) = 0;
    virtual int poll(struct pollfd* fds, nfds_t nfds, int timeout) = 0;
    // Kernel sockets of the monitors (netlink); the board answers for its own.
    virtual int socket(int domain, int type, int protocol) = 0;
    virtual int bind(int fd, const struct sockaddr* addr, socklen_t length) = 0;
    virtual ssize_t recv(int fd, void* buf, size_t count, int flags) = 0;
    // A receive that also reports the sender (the kernel's netlink port id 0).
    virtual ssize_t recvfrom(int fd, void* buf, size_t count, int flags, struct sockaddr* from,
                             socklen_t* from_length) = 0;
    virtual int setsockopt(int fd, int level, int name, const void* value, socklen_t length) = 0;
};

// The device I/O of this build: the C library on the appliance, the simulated
// board on a PC (CMake option ENCODERD_SIMULATED_BOARD).
device_io& devices();

// The C library, for the appliance build and for descriptors the board does
// not own.
device_io& libc_devices();

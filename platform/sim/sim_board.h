// The simulated appliance board of a PC build. Devices register under their
// path; opening one returns a real descriptor (eventfd, memfd, socketpair)
// that the board remembers, so select()/poll()/mmap() on it work normally while
// ioctl/read/write go to the device model. Paths the board does not know fail
// with ENOENT: a PC build never opens the host's own devices through the seam.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device_io.h"

class sim_device {
public:
    virtual ~sim_device() = default;
    // A new descriptor for an open of the device; -1 with errno on failure.
    virtual int open(int flags) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg);
    virtual ssize_t read(int fd, void* buf, size_t count);
    virtual ssize_t write(int fd, const void* buf, size_t count);
    virtual void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
    // Kernel sockets a device simulates (netlink of the HDMI receiver).
    virtual int bind(int fd, const struct sockaddr* addr, socklen_t length);
    virtual ssize_t recv(int fd, void* buf, size_t count, int flags);
    virtual ssize_t recvfrom(int fd, void* buf, size_t count, int flags, struct sockaddr* from,
                             socklen_t* from_length);
    virtual int setsockopt(int fd, int level, int name, const void* value, socklen_t length);
    // Called before the board closes the descriptor.
    virtual void on_close(int fd) {}
};

// Simulated watchdog: counts the keep-alive requests and writes, remembers the
// timeout set.
class sim_watchdog : public sim_device {
public:
    int open(int flags) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    ssize_t write(int fd, const void* buf, size_t count) override;
    void on_close(int fd) override;

    long feeds() const;
    long opens() const;
    int timeout() const;

private:
    void publish() const;
    mutable std::mutex lock_;
    long feeds_ = 0;
    long opens_ = 0;
    int timeout_ = 0;
};

class sim_board : public device_io {
public:
    sim_board();

    void add_device(const std::string& path, std::shared_ptr<sim_device> device);
    void remove_device(const std::string& path);
    std::shared_ptr<sim_device> device(const std::string& path) const;
    // Makes `device` the owner of a descriptor it created itself (a socket
    // from the socket factory), so that the board routes its calls there.
    void adopt(int fd, std::shared_ptr<sim_device> device);
    sim_watchdog& watchdog() { return *watchdog_; }

    // Directory where devices publish their state for tests that run the
    // program in another process (environment ENCODERD_SIM_STATE); empty: none.
    static std::string state_dir();

    int open(const char* path, int flags, mode_t mode) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    ssize_t read(int fd, void* buf, size_t count) override;
    ssize_t write(int fd, const void* buf, size_t count) override;
    void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) override;
    int munmap(void* addr, size_t length) override;
    int select(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* timeout) override;
    int poll(struct pollfd* fds, nfds_t nfds, int timeout) override;
    int socket(int domain, int type, int protocol) override;
    int bind(int fd, const struct sockaddr* addr, socklen_t length) override;
    ssize_t recv(int fd, void* buf, size_t count, int flags) override;
    ssize_t recvfrom(int fd, void* buf, size_t count, int flags, struct sockaddr* from,
                     socklen_t* from_length) override;
    int setsockopt(int fd, int level, int name, const void* value, socklen_t length) override;

    // Kernel sockets the board simulates (netlink families of the monitors)
    // are provided by the device models through these hooks, asked in the
    // order added: each returns a descriptor or -2 when it does not handle
    // the family.
    using socket_factory = int (*)(int domain, int type, int protocol);
    void add_socket_factory(socket_factory factory);

private:
    std::shared_ptr<sim_device> owner(int fd) const;
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<sim_device>> devices_;
    std::map<int, std::shared_ptr<sim_device>> open_;
    std::shared_ptr<sim_watchdog> watchdog_;
    std::vector<socket_factory> socket_factories_;
};

sim_board& board();

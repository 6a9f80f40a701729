/*
 * Opens a serial path only when it leads to a pseudo-terminal slave, and passes ioctls straight to
 * the real descriptor. The target is checked by path first, so that a device of another kind is
 * refused without being opened, and again by descriptor afterwards.
 */
#include "platform/sim/sim_serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>

namespace {

// Unix98 pseudo-terminal slaves have the majors 136 to 143.
bool is_pty_slave(const struct stat& st) {
    return S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

}  // namespace

const char* const k_sim_serial_paths[5] = {"/dev/ttyUSB0", "/dev/ttyUSB2", "/dev/ttyAMA1", "/dev/ttyAMA2",
                                            "/dev/ttyAMA3"};

int sim_serial_port::open(int flags) {
    struct stat st;
    // stat() follows links, so the file at the end decides.
    if (stat(target_.c_str(), &st) != 0 || !is_pty_slave(st)) {
        errno = ENOENT;
        return -1;
    }
    int fd = ::open(target_.c_str(), flags | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    // The path may have changed between the check and the open.
    if (fstat(fd, &st) != 0 || !is_pty_slave(st)) {
        ::close(fd);
        // Set after close(), which may change errno itself.
        errno = ENOENT;
        return -1;
    }
    return fd;
}

int sim_serial_port::ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }

void register_sim_serial_ports(sim_board& board) {
    for (const char* path : k_sim_serial_paths) board.add_device(path, std::make_shared<sim_serial_port>(path));
}

// A pseudo-terminal for the serial tests, registered with the simulated board
// under a serial path for the life of the object.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/thread_registry.h"
#include "platform/sim/sim_serial_port.h"

struct pty_pair {
    int master = -1;
    int slave = -1;  // kept open, as the serial simulator does
    std::string slave_path, board_path;

    explicit pty_pair(const std::string& path = std::string()) : board_path(path) {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slave_path = ptsname(master);
        slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t;
        if (tcgetattr(master, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(master, TCSANOW, &t);
        }
        if (!board_path.empty()) board().add_device(board_path, std::make_shared<sim_serial_port>(slave_path));
    }
    ~pty_pair() {
        if (!board_path.empty()) board().add_device(board_path, std::make_shared<sim_serial_port>(board_path));
        close_master();
        if (slave >= 0) close(slave);
    }
    void close_master() {
        if (master >= 0) close(master);
        master = -1;
    }
    void send(const std::string& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // What the program wrote, until `count` bytes came or 5 s passed (a
    // generous bound for a busy machine; the writes are already done).
    std::string receive(size_t count, int limit_ms = 5000) const {
        std::string out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (out.size() < count && std::chrono::steady_clock::now() < end) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[256];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

inline int count_threads(const std::string& name) {
    int n = 0;
    for (const auto& e : thread_registry::instance().entries())
        if (e.second.name == name) ++n;
    return n;
}

// Polls `done` every 10 ms for up to 5 s.
template <class F>
bool wait_for(F done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

/*
 * Runs serial ports in three slots, each with a descriptor, a routing mode and a reader thread.
 * open_port first closes what the slot held, then sets up the descriptor and starts a reader,
 * which polls, reads and passes bytes one at a time to the callback chosen by the mode. One lock
 * orders opens and closes, and a lock per port separates writes from the close. Callbacks run on
 * the reader thread, so they must not open or close ports: close_port joins that thread.
 */
#include "device/serial_ports.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/thread_registry.h"
#include "platform/device_io.h"

namespace {

struct tty {
    std::string path;
    std::atomic<int> fd{-1};  // descriptor 0 is a valid descriptor
    std::atomic<int32_t> mode{0};
    std::atomic<bool> stop{false};
    std::thread reader;
    // Serializes writes against the close, so no write lands on a
    // descriptor number the process has reused.
    std::mutex write_lock;
};

// Never destroyed: a reader may still be joinable when the process ends.
tty* const g_ports = new tty[3];
// Held for a whole open or close, including the join. Two opens of one slot at once could
// otherwise both assign the reader, and assigning over a joinable std::thread terminates the
// process.
std::mutex g_open_lock;
std::atomic<tty_byte_callback> g_callback{nullptr};
std::atomic<tty_byte_callback> g_modem_reader{nullptr};

// A reader wakes this often to see whether its port is being closed.
constexpr int k_stop_poll_ms = 100;

void read_loop(tty* port) {
    set_thread_name("tty_read");
    uint8_t buf[256];
    while (!port->stop.load()) {
        const int fd = port->fd.load();
        if (fd < 0) break;
        struct pollfd p = {fd, POLLIN, 0};
        int r = devices().poll(&p, 1, k_stop_poll_ms);
        if (r < 0 && errno != EINTR) {
            printf("tty %s: poll failed (%d); reader ends\n", port->path.c_str(), errno);
            break;
        }
        // Zero is the poll timeout and a negative result here is an interrupted poll; both go
        // round to look at the stop flag again.
        if (r <= 0) continue;
        ssize_t n = devices().read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            printf("tty %s: %s; reader ends\n", port->path.c_str(), n == 0 ? "end of file" : "read failed");
            break;
        }
        // Loaded once per chunk, so up to 256 bytes are routed under the same mode.
        const int32_t mode = port->mode.load();
        for (ssize_t i = 0; i < n; ++i) tty_route_byte(mode, buf[i]);
    }
    unregister_thread(false);
}

void close_port(tty& port) {
    // The order matters: the reader uses the descriptor without a lock, so it must have ended
    // before the descriptor is closed. An idle reader notices the flag within one poll timeout.
    port.stop = true;
    if (port.reader.joinable()) port.reader.join();
    std::lock_guard<std::mutex> g(port.write_lock);
    const int fd = port.fd.exchange(-1);
    if (fd >= 0) devices().close(fd);
    // Reset for the next reader of this slot, which would otherwise leave its loop at once.
    port.stop = false;
}

void open_port(int index, int32_t mode, const char* path) {
    std::lock_guard<std::mutex> g(g_open_lock);
    tty& port = g_ports[index];
    close_port(port);
    // The old reader has been joined, so the mode and the plain string path can change without a
    // race.
    port.mode = mode;
    port.path = path;
    // Non-blocking open: a real UART without carrier would hold it up.
    int fd = devices().open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        printf("open %s failed\n", path);
    } else {
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        apply_tty_settings(fd, "115200 raw");
        // Stored only after the line settings are applied, because tty_write refuses the port
        // until then and so sends nothing at the old speed.
        port.fd = fd;
    }
    port.reader = std::thread(read_loop, &port);
}

std::atomic<uint32_t> g_selected_slot{0};
std::atomic<int32_t> g_state_word{0};
std::atomic<int32_t> g_learning{0};

}  // namespace

void open_modem_tty(tty_byte_callback reader) {
    // Set before the port opens, so that the first byte received already finds its reader.
    g_modem_reader = reader;
    open_port(0, tty_mode_modem, "/dev/ttyUSB0");
}

void open_aux_tty_ama2() {
    // This replaces a callback set earlier; a caller that wants the bytes has to set its own after
    // this call.
    set_tty_byte_callback(tty_default_callback);
    open_port(1, tty_mode_callback, "/dev/ttyAMA2");
}

// Shares slot 1 with /dev/ttyAMA2, so opening either one closes the other.
void open_aux_tty_ama3() { open_port(1, tty_mode_drop, "/dev/ttyAMA3"); }

long tty_write(int index, const void* bytes, size_t length) {
    if (index < 0 || index > 2) return 0;
    tty& port = g_ports[index];
    // The descriptor is loaded under the lock, so close_port cannot close it between the check and
    // the write.
    std::lock_guard<std::mutex> g(port.write_lock);
    const int fd = port.fd.load();
    if (fd < 0) return 0;
    return static_cast<long>(devices().write(fd, bytes, length));
}

long modem_tty_write(const void* bytes, size_t length) { return tty_write(0, bytes, length); }
long aux_tty_write(const void* bytes, size_t length) { return tty_write(1, bytes, length); }

void aux_tty_send_test_bytes() {
    static const uint8_t k_bytes[3] = {0x10, 0x20, 0x30};
    for (uint8_t b : k_bytes) {
        aux_tty_write(&b, 1);
        struct timespec ms = {0, 1000 * 1000};
        nanosleep(&ms, nullptr);
    }
}

void tty_route_byte(int32_t mode, uint8_t byte) {
    if (mode == tty_mode_modem) {
        tty_byte_callback reader = g_modem_reader.load();
        if (reader) reader(byte);
    } else if (mode == tty_mode_callback) {
        tty_byte_callback cb = g_callback.load();
        if (cb) cb(byte);
    }
}

void set_tty_byte_callback(tty_byte_callback callback) { g_callback = callback; }
void tty_default_callback(uint8_t) {}

int tty_port_fd(int index) { return index >= 0 && index <= 2 ? g_ports[index].fd.load() : -1; }

void close_tty_ports() {
    std::lock_guard<std::mutex> g(g_open_lock);
    for (int i = 2; i >= 0; --i) close_port(g_ports[i]);
}

int tty_startup_hook(int record_disk_result) { return record_disk_result; }
int tty_config_hook(int value) { return value; }

int tty_cmd_request(uint32_t type, uint32_t slot) {
    // Tested before the type, so slot 20 gives -1 even for a type that would otherwise return 0.
    if (slot > 19) return -1;
    if (type == 1) {
        g_selected_slot = slot;
        g_learning = 1;
        g_state_word = 0;
        return 0;
    }
    if (type == 2) return slot == g_selected_slot ? g_state_word.load() : -1;
    return 0;
}

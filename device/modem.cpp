/*
 * Drives a 4G modem over its AT serial ports and keeps the state decoded from the replies.
 * modem_init sets the APN, opens the port with modem_feed_byte as receiver, dials and starts the
 * DHCP client. Replies then arrive byte by byte: a newline turns the gathered bytes into a line,
 * modem_on_line picks a handler by prefix, and the handler stores the result. Numbers live in
 * atomics, mode text and IMEI under their own mutexes, so modem_status gives separately read
 * values, not one snapshot. A reported NDIS state of 0 triggers a redial from within the reply
 * handler.
 */
#include "device/modem.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/circular_buffer.h"
#include "core/config_records.h"
#include "core/leds.h"
#include "device/serial_ports.h"
#include "device/udhcpc.h"
#include "platform/command_runner.h"
#include "platform/device_io.h"

namespace {

std::atomic<int32_t> g_signal{0};
std::atomic<int32_t> g_ndis{0};
std::atomic<int32_t> g_cme{0};
std::atomic<int64_t> g_online_since{0};  // monotonic seconds, 0 while down

std::mutex g_mode_lock;
std::string g_mode;
// Tells a mode that was never reported from one reported as empty text; only the former leaves the
// caller's string alone in modem_status.
bool g_mode_known = false;

std::mutex g_imei_lock;
std::string g_imei;
// Set before the read is tried, so a silent modem is not asked again until modem_reset_state.
bool g_imei_read = false;

std::atomic<modem_clock> g_clock{nullptr};
std::atomic<int> g_reply_timeout_ms{2000};

// The line being received; the buffer locks itself.
circular_buffer& line_buffer() {
    // Deliberately not deleted: the reader may still deliver bytes while static objects are
    // destroyed at exit.
    static circular_buffer* b = new circular_buffer();
    return *b;
}

int64_t now_seconds() {
    modem_clock c = g_clock.load();
    if (c) return c();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

std::string modem_interface() {
    std::string name = config_system().g4_interface.get();
    return name.empty() ? "usb0" : name;
}

// Texts that go between double quotes of an AT command.
bool at_text_safe(const std::string& v) {
    // A quote would end the quoted argument early, and a line break would end the command. The
    // unsigned type lets bytes from 0x80 up pass; as negative chars they would fail the 0x20 test.
    for (unsigned char c : v)
        if (c == '"' || c < 0x20 || c == 0x7f) return false;
    return true;
}

// The fields after the prefix and the one character after it.
std::vector<std::string> reply_fields(const std::string& line, size_t prefix_length) {
    std::vector<std::string> out;
    // With prefix length 6, "^HCSQ: LTE,45" skips the space and gives "LTE" and "45". A line with
    // nothing after that character gives no fields, while a trailing comma gives a last, empty
    // one.
    if (line.size() <= prefix_length + 1) return out;
    const std::string rest = line.substr(prefix_length + 1);
    size_t start = 0;
    for (;;) {
        size_t comma = rest.find(',', start);
        out.push_back(rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// A whole decimal field within 32 bits; false leaves `out` alone.
bool parse_field(const std::vector<std::string>& fields, size_t index, int32_t& out) {
    if (index >= fields.size() || fields[index].empty()) return false;
    const char* s = fields[index].c_str();
    char* end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    // ERANGE catches overflow where long has 32 bits, the explicit bounds where it has 64.
    // Trailing blanks were skipped above; other trailing text rejects the field.
    if (end == s || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// Waits up to the reply time limit for one byte; false on silence or error.
bool read_reply_byte(int fd, char& c) {
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        // The limit covers one wait, not the whole reply, and starts again after an interrupting
        // signal.
        int r = devices().poll(&p, 1, g_reply_timeout_ms.load());
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t n = devices().read(fd, &c, 1);
        // The port is non-blocking, so a wake-up without data goes back to poll instead of ending
        // the reply.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return n == 1;
    }
}

int open_at_port(const char* path) {
    // O_NOCTTY keeps the modem line from becoming the controlling terminal, and O_CLOEXEC keeps
    // the descriptor out of programs started meanwhile.
    int fd = devices().open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        printf("open %s failed\n", path);
        return -1;
    }
    apply_tty_settings(fd, "115200 raw");
    return fd;
}

// Continues after partial writes, and gives up without a report on an error or when the port stays
// full for the reply time limit; callers notice only by the absent reply.
void write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = devices().write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            struct pollfd p = {fd, POLLOUT, 0};
            if (devices().poll(&p, 1, g_reply_timeout_ms.load()) <= 0) return;
            continue;
        }
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

std::string modem_read_imei() {
    const char* path = "/dev/ttyUSB0";
    int fd = open_at_port(path);
    if (fd < 0) return std::string();
    write_all(fd, "AT+GSN\r\n");
    std::string digits;
    char c;
    // Keeps the first run of at least 8 digits that a non-digit ends, so an echoed command and
    // shorter numbers are passed over. If silence ends the loop, the digits gathered so far are
    // returned.
    while (read_reply_byte(fd, c)) {
        if (c >= '0' && c <= '9') {
            digits += c;
            // Bounds the string on an endless digit stream: the 65th digit empties it and
            // collecting begins again.
            if (digits.size() > 64) digits.clear();
        } else if (digits.size() > 7) {
            break;
        } else {
            digits.clear();
        }
    }
    devices().close(fd);
    return digits;
}

void modem_set_apn(const std::string& apn) {
    if (!at_text_safe(apn)) {
        printf("modem: the APN holds a double quote or a control character; not set\n");
        return;
    }
    const char* path = "/dev/ttyUSB2";
    for (int cid = 0; cid <= 2; ++cid) {
        int fd = open_at_port(path);
        if (fd < 0) return;
        std::string cmd = "AT+CGDCONT=" + std::to_string(cid) + ",\"IP\",\"" + apn + "\"\r\n";
        write_all(fd, cmd);
        printf("%s", cmd.c_str());
        char c;
        // Waits for the end of one line, or silence, before the port is closed and opened again
        // for the next context. The text itself is not examined.
        while (read_reply_byte(fd, c) && c != '\n') {
        }
        devices().close(fd);
    }
}

void modem_dial() {
    system_config& sys = config_system();
    if (!sys.g4_enable) return;
    const std::string apn = sys.g4_apn.get(), user = sys.g4_username.get(), pass = sys.g4_password.get();
    // The second string is what gets printed; it leaves out user name and password. With APN
    // "net", user "u", password "p" and type 1, the modem gets AT^NDISDUP=1,1,"net","u","p",1 and
    // the log shows AT^NDISDUP=1,1,"net",,,1.
    std::string cmd = "AT^NDISDUP=1,1", shown = cmd;
    if (!apn.empty() && !user.empty() && !pass.empty()) {
        if (at_text_safe(apn) && at_text_safe(user) && at_text_safe(pass)) {
            const std::string auth = std::to_string(sys.g4_auth_type.load());
            cmd += ",\"" + apn + "\",\"" + user + "\",\"" + pass + "\"," + auth;
            shown += ",\"" + apn + "\",,," + auth;
        } else {
            printf("modem: APN, user name or password holds a double quote or a control character; "
                   "dialling without them\n");
        }
    }
    printf("%s\n", shown.c_str());
    cmd += "\r\n";
    modem_tty_write(cmd.data(), cmd.size());
}

void modem_init() {
    modem_led_hook(0);
    system_config& sys = config_system();
    if (!sys.g4_dev_exist || !sys.g4_enable) return;
    {
        bool first;
        {
            std::lock_guard<std::mutex> g(g_imei_lock);
            first = !g_imei_read;
            g_imei_read = true;
        }
        // The lock is released during the slow serial read, so modem_imei stays responsive; the
        // flag claimed above already keeps a second caller from reading too.
        if (first) {
            std::string imei = modem_read_imei();
            printf("imei:%s\n", imei.c_str());
            std::lock_guard<std::mutex> g(g_imei_lock);
            g_imei = imei;
        }
    }
    const std::string apn = sys.g4_apn.get();
    if (!apn.empty()) modem_set_apn(apn);
    // The receiver must be in place before dialling, or the reply to the dial command could be
    // missed.
    open_modem_tty(modem_feed_byte);
    modem_dial();
    const std::string name = modem_interface();
    const std::string up = "ifconfig " + name + " up";
    printf("%s\n", up.c_str());
    commands()->run(up);
    start_udhcpc(name.c_str());
}

void modem_query_signal() {
    if (!config_system().g4_enable) return;
    // The length counts the characters up to and including the line break, without the terminating
    // zero; it must change with the text.
    modem_tty_write("AT^HCSQ?\r\n", 10);
}

void modem_query_ndis_status() {
    if (!config_system().g4_enable) return;
    modem_tty_write("AT^NDISSTATQRY?\r\n", 17);
}

void modem_feed_byte(uint8_t byte) {
    circular_buffer& buf = line_buffer();
    if (byte == '\r') return;
    if (byte == '\n') {
        // Only this reader fills and drains the buffer, so the size read
        // here is still there for the read below.
        const uint64_t n = buf.size();
        // Carriage returns are dropped above, so a blank line arrives here as size 0 and is
        // ignored.
        if (n == 0) return;
        std::string line(static_cast<size_t>(n), '\0');
        if (buf.read(&line[0], n) != 0) return;
        modem_on_line(line);
        return;
    }
    buf.write(&byte, 1);  // no room: the byte is lost
}

void modem_on_line(const std::string& line) {
    static const struct {
        const char* prefix;
        void (*handler)(const std::string&);
    } k_replies[] = {
        {"^NDISSTATQRY:", modem_on_ndisstat},
        {"^HCSQ:", modem_on_hcsq},
        {"+CME ERROR:", modem_on_cme_error},
    };
    // A line without a known prefix, such as "OK", is ignored. Handlers receive the whole line,
    // and the lengths they pass to reply_fields must match these prefixes.
    for (const auto& r : k_replies) {
        if (line.compare(0, strlen(r.prefix), r.prefix) == 0) {
            r.handler(line);
            return;
        }
    }
}

void modem_on_hcsq(const std::string& line) {
    auto fields = reply_fields(line, 6);
    if (fields.empty()) return;
    {
        std::lock_guard<std::mutex> g(g_mode_lock);
        g_mode = fields[0];
        g_mode_known = true;
    }
    int32_t v;
    // A missing or malformed signal field keeps the previous signal, although the mode has already
    // been replaced.
    if (parse_field(fields, 1, v)) g_signal = v;
}

void modem_on_cme_error(const std::string& line) {
    int32_t v;
    if (parse_field(reply_fields(line, 11), 0, v)) g_cme = v;
}

void modem_on_ndisstat(const std::string& line) {
    int32_t state;
    // An unreadable state changes nothing and causes no redial.
    if (!parse_field(reply_fields(line, 13), 0, state)) return;
    g_ndis = state;
    if (state != 0) {
        modem_led_hook(1);
        int64_t now = now_seconds();
        int64_t expected = 0;
        // Only the first report after a down state sets the start: reports at 100 and 130 keep
        // 100, so at 160 the time online is 60. A clock reading of 0 is stored as 1, because 0
        // means down.
        g_online_since.compare_exchange_strong(expected, now > 0 ? now : 1);
        return;
    }
    // modem_dial itself waits for no reply; waiting here would hold up the reader that has to
    // deliver it.
    modem_dial();
    const std::string name = modem_interface();
    stop_udhcpc(name.c_str());
    start_udhcpc(name.c_str());
    g_online_since = 0;
    modem_led_hook(0);
}

void modem_status(std::string& mode, uint32_t& signal, uint32_t& ndis_state, uint32_t& online_seconds,
                  uint32_t& cme_error) {
    {
        std::lock_guard<std::mutex> g(g_mode_lock);
        if (g_mode_known) mode = g_mode;
    }
    signal = static_cast<uint32_t>(g_signal.load());
    ndis_state = static_cast<uint32_t>(g_ndis.load());
    // Read once, so a drop to 0 between the test and the subtraction cannot turn the whole clock
    // value into time online.
    const int64_t since = g_online_since.load();
    online_seconds = since != 0 ? static_cast<uint32_t>(now_seconds() - since) : 0;
    cme_error = static_cast<uint32_t>(g_cme.load());
}

std::string modem_imei() {
    std::lock_guard<std::mutex> g(g_imei_lock);
    return g_imei;
}

// Narrower than modem_on_ndisstat, which lights the LED and counts time online for each nonzero
// state.
bool modem_online() { return g_ndis.load() == 1; }

void set_modem_clock(modem_clock clock) { g_clock = clock; }
void set_modem_reply_timeout_ms(int ms) { g_reply_timeout_ms = ms; }

// The next modem_init reads the IMEI again; the test clock and the reply time limit stay as set.
void modem_reset_state() {
    g_signal = 0;
    g_ndis = 0;
    g_cme = 0;
    g_online_since = 0;
    {
        std::lock_guard<std::mutex> g(g_mode_lock);
        g_mode.clear();
        g_mode_known = false;
    }
    line_buffer().clear();
    std::lock_guard<std::mutex> g(g_imei_lock);
    g_imei.clear();
    g_imei_read = false;
}

/*
 * Tests the terminal settings words and the serial port readers and writers against
 * pseudo-terminals instead of hardware. The settings test applies each row twice, once to a
 * termios in memory and once to a real terminal, then compares the two and asks stty for a third
 * opinion. The port tests register a pseudo-terminal under a board path, open the port, and
 * exchange bytes through the master end. Open ports, the reader thread and the byte callback are
 * shared by the process, so tests that open a port finish with close_tty_ports.
 */
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <mutex>
#include <vector>

#include "unit/device/pty_pair.h"
#include "device/serial_ports.h"
#include "unit/test_tools.h"

namespace {

// A known starting state: canonical echoing input with parity.
void set_start_state(int fd) {
    // The values are chosen to differ from what the rows ask for: VMIN 4 and VTIME 7, for example,
    // must become 1 and 0 under raw, so a word that does nothing is noticed.
    termios t;
    ASSERT_EQ(0, tcgetattr(fd, &t));
    t.c_cflag = (t.c_cflag & ~(CSIZE | PARODD | CSTOPB)) | CS7 | PARENB | CREAD | HUPCL;
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ICANON | ECHO | ISIG;
    t.c_cc[VMIN] = 4;
    t.c_cc[VTIME] = 7;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    ASSERT_EQ(0, tcsetattr(fd, TCSANOW, &t));
}

// One settings string with two independent checks. The function compares the attributes before and
// after in memory; the stty words are looked up in the real terminal's report and may be empty.
// Lambdas fit the plain function pointer as long as they capture nothing.
struct settings_row {
    const char* settings;
    void (*check)(const termios& before, const termios& after);
    std::vector<const char*> stty_words;  // as `stty -a` prints them
};

// Clearing a word that names one value of a multi-bit field leaves the field at zero, which is
// itself a valid choice: "-cs8" gives CS5 and "-cr2" gives CR0.
const settings_row k_settings[] = {
    {"115200 raw",
     [](const termios& b, const termios& a) {
         EXPECT_EQ(B115200, cfgetispeed(&a));
         EXPECT_EQ(B115200, cfgetospeed(&a));
         EXPECT_EQ(0u, a.c_iflag);
         EXPECT_EQ(0u, a.c_oflag);
         EXPECT_EQ(0u, a.c_lflag);
         EXPECT_EQ(1, a.c_cc[VMIN]);
         EXPECT_EQ(0, a.c_cc[VTIME]);
         // The speed is stored inside c_cflag, so its bits are masked out before the remaining
         // control flags are compared.
         EXPECT_EQ(b.c_cflag & ~CBAUD, a.c_cflag & ~CBAUD);  // CSIZE and the rest untouched
     },
     {"speed 115200 baud", "min = 1; time = 0;", " -icanon ", " -echo ", " -opost ",
      " -icrnl "}},
    {"-parenb cs8",
     [](const termios& b, const termios& a) {
         EXPECT_EQ(0u, a.c_cflag & PARENB);
         EXPECT_EQ(static_cast<tcflag_t>(CS8), a.c_cflag & CSIZE);
         EXPECT_EQ(b.c_lflag, a.c_lflag);
     },
     {" icanon "}},
    {"-cs8",
     [](const termios&, const termios& a) { EXPECT_EQ(static_cast<tcflag_t>(CS5), a.c_cflag & CSIZE); },
     {}},
    {"nosuchword -echo also-unknown cstopb",
     [](const termios& b, const termios& a) {
         // Unknown words on either side are skipped without stopping the rest: -echo and cstopb
         // both take effect.
         EXPECT_EQ(0u, a.c_lflag & ECHO);
         EXPECT_NE(0u, a.c_cflag & CSTOPB);
         EXPECT_EQ(b.c_iflag, a.c_iflag);
     },
     {" -echo ", " cstopb ", " icanon "}},
    {"57600",
     [](const termios& b, const termios& a) {
         EXPECT_EQ(B57600, cfgetispeed(&a));
         EXPECT_EQ(B57600, cfgetospeed(&a));
         EXPECT_EQ(b.c_lflag, a.c_lflag);
     },
     {"speed 57600 baud"}},
    {"-raw -57600 cr2\ttab1\n",  // the clearing mark does nothing to raw and speeds
     [](const termios&, const termios& a) {
         // The string separates its words with a blank, a tab and a newline, so this also shows
         // that each of them ends a word.
         EXPECT_EQ(static_cast<tcflag_t>(CR2), a.c_oflag & CRDLY);
         EXPECT_EQ(static_cast<tcflag_t>(TAB1), a.c_oflag & TABDLY);
         // Raw has cleared the local flags despite its leading minus.
         EXPECT_EQ(0u, a.c_lflag);
         EXPECT_EQ(B57600, cfgetospeed(&a));
     },
     {" cr2 ", " tab1 ", " -icanon ", "speed 57600 baud"}},
    {"-cr2 ff1",
     [](const termios&, const termios& a) {
         EXPECT_EQ(static_cast<tcflag_t>(CR0), a.c_oflag & CRDLY);
         EXPECT_EQ(static_cast<tcflag_t>(FF1), a.c_oflag & FFDLY);
     },
     {" cr0 ", " ff1 "}},
};

}  // namespace

TEST(TtySettings, WordsAsTheTerminalReportsThem) {
    for (const auto& row : k_settings) {
        SCOPED_TRACE(row.settings);
        pty_pair pty;
        ASSERT_GE(pty.slave, 0);
        set_start_state(pty.slave);
        termios before, expected, after;
        ASSERT_EQ(0, tcgetattr(pty.slave, &before));
        // A pseudo-terminal does not hold 7 bits with parity, so they are put back in the copy.
        // Without them "-parenb cs8" would have nothing to change and its check would prove
        // nothing.
        before.c_cflag = (before.c_cflag & ~CSIZE) | CS7 | PARENB;  // kept by real UARTs only
        expected = before;
        apply_tty_words(expected, row.settings);
        row.check(before, expected);
        // The terminal takes the same attributes, except that a
        // pseudo-terminal always keeps 8 bits without parity.
        ASSERT_EQ(0, apply_tty_settings(pty.slave, row.settings));
        ASSERT_EQ(0, tcgetattr(pty.slave, &after));
        EXPECT_EQ(expected.c_iflag, after.c_iflag);
        EXPECT_EQ(expected.c_oflag, after.c_oflag);
        EXPECT_EQ(expected.c_lflag, after.c_lflag);
        EXPECT_EQ(expected.c_cflag & ~(CSIZE | PARENB), after.c_cflag & ~(CSIZE | PARENB));
        EXPECT_EQ(cfgetospeed(&expected), cfgetospeed(&after));
        EXPECT_EQ(expected.c_cc[VMIN], after.c_cc[VMIN]);
        EXPECT_EQ(expected.c_cc[VTIME], after.c_cc[VTIME]);
        // Read back independently; one line, with blanks around every word.
        std::string stty = test_command_output("stty -F " + pty.slave_path + " -a");
        for (char& c : stty)
            if (c == '\n') c = ' ';
        // The added blanks let a pattern such as " cr0 " match a word at the very start or end of
        // the report.
        stty = " " + stty + " ";
        for (const char* word : row.stty_words) EXPECT_NE(std::string::npos, stty.find(word)) << word << "\n" << stty;
    }
}

// Covers two kinds of failure: a valid descriptor that is no terminal, and a descriptor that is
// not open at all.
TEST(TtySettings, NotATerminalFails) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    EXPECT_EQ(-1, apply_tty_settings(fds[0], "115200 raw"));
    EXPECT_EQ(-1, apply_tty_settings(-1, "raw"));
    close(fds[0]);
    close(fds[1]);
}

TEST(TtyCmdRequest, SelectionAndState) {
    const struct {
        uint32_t type, slot;
        int result;
    } rows[] = {{1, 20, -1}, {1, 5, 0}, {2, 5, 0}, {2, 6, -1}, {2, 20, -1}, {3, 7, 0}, {2, 5, 0}, {1, 19, 0},
                {2, 19, 0},  {2, 5, -1}};
    // The rows depend on each other and must run in this order. Type 1 selects a slot, with 19
    // accepted and 20 refused, and type 2 succeeds for the selected slot. After {1,5}, {2,5} gives
    // 0 and {2,6} gives -1; {3,7} leaves 5 selected; after {1,19}, {2,5} fails.
    for (const auto& r : rows) EXPECT_EQ(r.result, tty_cmd_request(r.type, r.slot)) << r.type << "," << r.slot;
}

TEST(SerialPorts, AbsentOrNonTerminalPortsFailAndWriteNothing) {
    char path[] = "/tmp/serial_plainXXXXXX";
    int f = mkstemp(path);
    ASSERT_GE(f, 0);
    close(f);
    // Puts an ordinary file behind the board path, so that opening could succeed but terminal
    // setup cannot.
    board().add_device("/dev/ttyAMA3", std::make_shared<sim_serial_port>(path));
    testing::internal::CaptureStdout();
    open_modem_tty(nullptr);  // the host's own path is never a simulated port
    open_aux_tty_ama3();  // a plain file is no serial device
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("open /dev/ttyUSB0 failed\n"));
    EXPECT_NE(std::string::npos, out.find("open /dev/ttyAMA3 failed\n"));
    EXPECT_EQ(-1, tty_port_fd(0));
    EXPECT_EQ(-1, tty_port_fd(1));
    // Writing to a port that is not open returns 0, not -1, and so does an index outside the
    // ports, such as -1.
    EXPECT_EQ(0, modem_tty_write("AT\r\n", 4));
    EXPECT_EQ(0, aux_tty_write("x", 1));
    EXPECT_EQ(0, tty_write(2, "x", 1));
    EXPECT_EQ(0, tty_write(3, "x", 1));
    EXPECT_EQ(0, tty_write(-1, "x", 1));
    EXPECT_TRUE(wait_for([] { return count_threads("tty_read") == 0; }));
    close_tty_ports();
    // The board outlives the test, so the path is given back a port under its own name before the
    // file is removed.
    board().add_device("/dev/ttyAMA3", std::make_shared<sim_serial_port>("/dev/ttyAMA3"));
    unlink(path);
}

namespace {
// Guards the collected bytes, which the reader thread appends while the test thread polls them.
std::mutex g_seen_lock;
std::string g_seen;
void remember_byte(uint8_t b) {
    std::lock_guard<std::mutex> g(g_seen_lock);
    g_seen += static_cast<char>(b);
}
// Returns a copy made under the lock, so the caller can compare it while more bytes arrive.
std::string seen() {
    std::lock_guard<std::mutex> g(g_seen_lock);
    return g_seen;
}
}  // namespace

TEST(SerialPorts, Ama2BytesReachTheCallbackAndTestBytesArriveInOrder) {
    pty_pair pty("/dev/ttyAMA2");
    ASSERT_GE(pty.master, 0);
    open_aux_tty_ama2();
    ASSERT_GE(tty_port_fd(1), 0);
    EXPECT_TRUE(wait_for([] { return count_threads("tty_read") == 1; }));
    set_tty_byte_callback(remember_byte);
    aux_tty_send_test_bytes();
    EXPECT_EQ(std::string("\x10\x20\x30"), pty.receive(3));
    // The explicit length is needed because of the zero byte: a, CR, LF, NUL and z make 5, where a
    // plain literal would stop after 3.
    pty.send(std::string("a\r\n\0z", 5));  // raw: nothing translated
    EXPECT_TRUE(wait_for([] { return seen().size() == 5; }));
    EXPECT_EQ(std::string("a\r\n\0z", 5), seen());
    close_tty_ports();
    EXPECT_EQ(-1, tty_port_fd(1));
    // Checked without waiting: close_tty_ports must have ended the reader by the time it returns.
    EXPECT_EQ(0, count_threads("tty_read"));
}

TEST(SerialPorts, Ama3BytesAreReadAndDropped) {
    pty_pair pty("/dev/ttyAMA3");
    open_aux_tty_ama3();
    ASSERT_GE(tty_port_fd(1), 0);
    {
        // The bytes collected by the previous test are still here when both run in one process,
        // and would be mistaken for bytes of this port.
        std::lock_guard<std::mutex> g(g_seen_lock);
        g_seen.clear();
    }
    set_tty_byte_callback(remember_byte);
    pty.send("dropped");
    // The reader has taken them once the slave's input queue is empty.
    EXPECT_TRUE(wait_for([&] {
        // Starts at -1 so that a count of zero can only have come from the ioctl.
        int queued = -1;
        return ioctl(pty.slave, FIONREAD, &queued) == 0 && queued == 0;
    }));
    EXPECT_EQ("", seen());
    close_tty_ports();
}

TEST(SerialPorts, ReaderEndsWhenThePortGoesAway) {
    pty_pair pty("/dev/ttyAMA2");
    testing::internal::CaptureStdout();
    open_aux_tty_ama2();
    ASSERT_TRUE(wait_for([] { return count_threads("tty_read") == 1; }));
    // Closing the master hangs up the slave side, which is how a vanished device looks to the
    // reader.
    pty.close_master();
    // Waiting for the thread to end before taking the output makes sure its last message has been
    // captured.
    EXPECT_TRUE(wait_for([] { return count_threads("tty_read") == 0; }));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("tty /dev/ttyAMA2: ")) << out;
    // Reopening after the loss works and closing joins cleanly.
    pty_pair again("/dev/ttyAMA2");
    // The port is opened again without a close_tty_ports in between, so opening has to cope with a
    // reader that ended by itself.
    open_aux_tty_ama2();
    aux_tty_write("k", 1);
    EXPECT_EQ("k", again.receive(1));
    close_tty_ports();
}

/*
 * Drives the modem code from both ends: reply bytes are fed in directly or sent through
 * pseudo-terminals at the /dev/ttyUSB paths, and the commands it sends are read from the same
 * terminals. Shell commands go to a recording runner, and time comes from a clock the tests set,
 * so re-dialling and online time can be checked exactly. The modem's state and settings are
 * global, so the fixture resets them before each test and closes the ports after it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "core/config_records.h"
#include "device/modem.h"
#include "device/serial_ports.h"
#include "device/udhcpc.h"
#include "platform/command_runner.h"
#include "unit/device/pty_pair.h"

namespace {

std::atomic<int64_t> g_now{1000};
int64_t test_clock() { return g_now.load(); }

struct modem_values {
    std::string mode = "unset";
    uint32_t signal = 0, ndis = 0, online = 0, cme = 0;
};

modem_values read_status() {
    modem_values v;
    modem_status(v.mode, v.signal, v.ndis, v.online, v.cme);
    return v;
}

void feed(const std::string& bytes) {
    for (char c : bytes) modem_feed_byte(static_cast<uint8_t>(c));
}

class Modem : public testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/modem_testXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        dir_ = dir;
        // A fresh lease directory holds no pid file, so a re-dial finds no DHCP client to stop.
        set_lease_directory(dir_ + "/");
        system_config& sys = config_system();
        sys.g4_enable.store(1);
        sys.g4_dev_exist.store(1);
        sys.g4_interface.assign("usb0");
        sys.g4_apn.assign("");
        sys.g4_username.assign("");
        sys.g4_password.assign("");
        sys.g4_auth_type.store(2);
        modem_reset_state();
        set_modem_clock(test_clock);
        set_modem_reply_timeout_ms(200);
    }
    void TearDown() override {
        // Closed first, while the pseudo-terminal in port_ still exists; port_ is destroyed only
        // after TearDown.
        close_tty_ports();
        set_modem_clock(nullptr);
        set_lease_directory("");
        std::string cmd = "rm -rf " + dir_;
        (void)!system(cmd.c_str());
    }
    // Opens the AT port on a pseudo-terminal, as modem_init does.
    void open_port() {
        port_.reset(new pty_pair("/dev/ttyUSB0"));
        open_modem_tty(modem_feed_byte);
        ASSERT_GE(tty_port_fd(0), 0);
    }
    std::string dir_;
    std::unique_ptr<pty_pair> port_;
    scoped_recording_runner runner_;
};

struct line_row {
    const char* what;
    std::string bytes;
    const char* mode;
    uint32_t signal, ndis, cme;
};

}  // namespace

// Each row starts from a reset state, where mode is unset and the numbers are 0. CR is dropped
// wherever it stands, so "\r4\r1\r" reads as 41; a number that is missing, malformed or beyond 32
// bits shows as 0.
TEST_F(Modem, ReplyLines) {
    // 0x20000 + 50 is 131122 digits, more than the 0x1FFFF (131071) bytes that are kept of a line,
    // even before the prefix is counted.
    const std::string long_digits(0x20000 + 50, '7');
    const line_row rows[] = {
        {"signal report", "^HCSQ: \"LTE\",55,33,120,25\n", "\"LTE\"", 55, 0, 0},
        {"CR ignored anywhere", "\r^HCSQ: \"WCDMA\",\r4\r1\r\n", "\"WCDMA\"", 41, 0, 0},
        {"missing signal field", "^HCSQ: \"NOSERVICE\"\n", "\"NOSERVICE\"", 0, 0, 0},
        {"empty signal field", "^HCSQ: \"LTE\",,3\n", "\"LTE\"", 0, 0, 0},
        {"signal beyond 32 bits", "^HCSQ: \"LTE\",99999999999\n", "\"LTE\"", 0, 0, 0},
        {"malformed signal", "^HCSQ: \"LTE\",5x\n", "\"LTE\"", 0, 0, 0},
        {"nothing after the prefix", "^HCSQ:\n", "unset", 0, 0, 0},
        {"CME error", "+CME ERROR: 30\n", "unset", 0, 0, 30},
        {"CME error without number", "+CME ERROR:\n+CME ERROR: \n", "unset", 0, 0, 0},
        {"connected", "^NDISSTATQRY: 1,,,\"IPV4\"\n", "unset", 0, 1, 0},
        {"state field missing", "^NDISSTATQRY: ,,,\"IPV4\"\n", "unset", 0, 0, 0},
        {"unknown lines", "OK\nAT^HCSQ?\nERROR\n^HCSQX\n+CME ERRO: 4\n\n", "unset", 0, 0, 0},
        {"prefix must start the line", " +CME ERROR: 4\n", "unset", 0, 0, 0},
        // The first 0x1FFFF bytes stay: a number far beyond 32 bits, so the
        // value is kept, and the next line is whole again.
        {"line longer than the buffer", "+CME ERROR: " + long_digits + "\n+CME ERROR: 12\n", "unset", 0, 0, 12},
        {"overlong line alone", "+CME ERROR: " + long_digits + "\n", "unset", 0, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        modem_reset_state();
        runner_->clear();
        feed(r.bytes);
        modem_values v = read_status();
        EXPECT_EQ(r.mode, v.mode);
        EXPECT_EQ(r.signal, v.signal);
        EXPECT_EQ(r.ndis, v.ndis);
        EXPECT_EQ(r.cme, v.cme);
        EXPECT_TRUE(runner_->lines().empty());  // only a reported loss re-dials
    }
}

// Online time runs from the first report: at 5100 it is 100 (from 5000), not 70 (from 5030). A
// state of 2 makes modem_online false but keeps that time. State 0 clears it and dials again at
// once, so the next report at 6000 starts anew and gives 7 at 6007.
TEST_F(Modem, OnlineTimeKeepsTheFirstReportAndLossRedials) {
    open_port();
    g_now = 5000;
    feed("^NDISSTATQRY: 1,,,\"IPV4\"\n");
    g_now = 5030;
    feed("^NDISSTATQRY: 1,,,\"IPV4\"\n");
    g_now = 5100;
    EXPECT_EQ(100u, read_status().online);
    EXPECT_TRUE(modem_online());
    feed("^NDISSTATQRY: 2,,,\"IPV4\"\n");  // connected, but not what online asks for
    EXPECT_FALSE(modem_online());
    EXPECT_EQ(100u, read_status().online);

    testing::internal::CaptureStdout();
    feed("^NDISSTATQRY: 0,,,\"IPV4\"\n");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ("AT^NDISDUP=1,1\r\n", port_->receive(16));
    modem_values v = read_status();
    EXPECT_EQ(0u, v.ndis);
    EXPECT_EQ(0u, v.online);
    EXPECT_FALSE(modem_online());
    auto calls = runner_->calls();
    ASSERT_EQ(1u, calls.size());  // no pid file: nothing to stop
    EXPECT_EQ('a', calls[0].kind);
    EXPECT_EQ(0u, calls[0].command.find("/sbin/udhcpc -i usb0 "));
    EXPECT_NE(std::string::npos, out.find("AT^NDISDUP=1,1\n"));
    // Up again: a new online time.
    g_now = 6000;
    feed("^NDISSTATQRY: 1,,,\"IPV4\"\n");
    g_now = 6007;
    EXPECT_EQ(7u, read_status().online);
}

// Unlike mode, the four numbers are written even when nothing is known: the 9s must become 0.
TEST_F(Modem, StatusKeepsTheCallersModeUntilOneIsKnown) {
    std::string mode = "caller's";
    uint32_t s = 9, n = 9, o = 9, c = 9;
    modem_status(mode, s, n, o, c);
    EXPECT_EQ("caller's", mode);
    EXPECT_EQ(0u, s + n + o + c);
    EXPECT_EQ("", modem_imei());
}

// The short form is expected when the password is empty or a value holds a quote, CR or LF, which
// would break the quoted command line. The last 2 in the long form is g4_auth_type from SetUp. The
// printed line leaves the user name and password blank, so neither shows up in the output.
TEST_F(Modem, DialForms) {
    const struct {
        const char* what;
        const char *apn, *user, *pass;
        const char* sent;
        const char* printed;
    } rows[] = {
        {"no password", "cmnet", "u", "", "AT^NDISDUP=1,1\r\n", "AT^NDISDUP=1,1\n"},
        {"all three", "cmnet", "alice", "s3cret", "AT^NDISDUP=1,1,\"cmnet\",\"alice\",\"s3cret\",2\r\n",
         "AT^NDISDUP=1,1,\"cmnet\",,,2\n"},
        {"quote in the APN", "cm\"net", "alice", "s3cret", "AT^NDISDUP=1,1\r\n", "AT^NDISDUP=1,1\n"},
        {"line feed in the password", "cmnet", "alice", "s3\ncret", "AT^NDISDUP=1,1\r\n", "AT^NDISDUP=1,1\n"},
        {"CR in the user name", "cmnet", "al\rice", "s3cret", "AT^NDISDUP=1,1\r\n", "AT^NDISDUP=1,1\n"},
    };
    open_port();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        system_config& sys = config_system();
        sys.g4_apn.assign(r.apn);
        sys.g4_username.assign(r.user);
        sys.g4_password.assign(r.pass);
        testing::internal::CaptureStdout();
        modem_dial();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.sent, port_->receive(strlen(r.sent)));
        EXPECT_NE(std::string::npos, out.find(r.printed)) << out;
        EXPECT_EQ(std::string::npos, out.find("alice")) << out;
        EXPECT_EQ(std::string::npos, out.find("s3")) << out;
    }
    // With the modem disabled the three calls must write nothing to the port.
    config_system().g4_enable.store(0);
    modem_dial();
    modem_query_signal();
    modem_query_ndis_status();
    EXPECT_EQ("", port_->receive(1, 200));
    config_system().g4_enable.store(1);
    modem_query_signal();
    modem_query_ndis_status();
    EXPECT_EQ("AT^HCSQ?\r\nAT^NDISSTATQRY?\r\n", port_->receive(27));
}

namespace {

// Answers the first command line that arrives on `pty` with `answer`.
std::thread answer_once(pty_pair& pty, std::string answer, std::string* received) {
    // pty and the string behind received are used from the thread, so both must outlive it, and
    // the caller must join before reading the string. answer is copied.
    return std::thread([&pty, answer, received] {
        std::string got;
        while (got.find('\n') == std::string::npos) {
            std::string part = pty.receive(1, 2000);
            if (part.empty()) break;
            got += part;
        }
        *received = got;
        if (!answer.empty()) pty.send(answer);
    });
}

}  // namespace

// The echoed command and a 7-digit number are passed over, while 15 digits are taken even if no
// line end or OK follows them.
TEST_F(Modem, ImeiAnswers) {
    const struct {
        const char* what;
        const char* answer;
        const char* imei;
    } rows[] = {
        {"echo first", "AT+GSN\r\r\n866123456789012\r\n\r\nOK\r\n", "866123456789012"},
        {"digits then silence", "\r\n866123456789012", "866123456789012"},
        {"OK only", "\r\nOK\r\n", ""},
        {"short numbers only", "AT+GSN\r\r\n1234567\r\nOK\r\n", ""},
        {"silent", "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Made anew for each row, so unread bytes do not carry over. It is gone after the loop,
        // which is why the last read finds no modem.
        pty_pair pty("/dev/ttyUSB0");
        std::string received;
        std::thread t = answer_once(pty, r.answer, &received);
        EXPECT_EQ(r.imei, modem_read_imei());
        t.join();
        EXPECT_EQ("AT+GSN\r\n", received);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ("", modem_read_imei());  // no modem
    EXPECT_EQ("open /dev/ttyUSB0 failed\n", testing::internal::GetCapturedStdout());
}

// ttyUSB0 carries the IMEI question and the dialling, ttyUSB2 the APN. Both answering threads are
// started before modem_init, as it waits for their replies in the test's own thread.
TEST_F(Modem, InitDialogueInOrder) {
    pty_pair usb0("/dev/ttyUSB0"), usb2("/dev/ttyUSB2");
    config_system().g4_apn.assign("internet");
    std::string imei_cmd;
    std::thread imei = answer_once(usb0, "AT+GSN\r\r\n866123456789012\r\nOK\r\n", &imei_cmd);
    // The APN is set for numbers 0, 1 and 2, one exchange after the other: each helper is joined
    // before the next begins.
    std::thread apn([&] {
        for (int i = 0; i < 3; ++i) {
            std::string got;
            std::thread t = answer_once(usb2, "OK\r\n", &got);
            t.join();
            EXPECT_EQ("AT+CGDCONT=" + std::to_string(i) + ",\"IP\",\"internet\"\r\n", got);
        }
    });
    testing::internal::CaptureStdout();
    modem_init();
    const std::string out = testing::internal::GetCapturedStdout();
    imei.join();
    apn.join();
    EXPECT_EQ("AT+GSN\r\n", imei_cmd);
    EXPECT_EQ("866123456789012", modem_imei());
    EXPECT_EQ("AT^NDISDUP=1,1\r\n", usb0.receive(16));
    const size_t at_imei = out.find("imei:866123456789012\n"), at_apn = out.find("AT+CGDCONT=2,\"IP\",\"internet\""),
                 at_dial = out.find("AT^NDISDUP=1,1\n"), at_up = out.find("ifconfig usb0 up\n");
    // The positions in the output give the order of the steps. npos is the largest size_t, so a
    // missing last line would pass the comparisons; the check of at_up below catches that.
    EXPECT_LT(at_imei, at_apn);
    EXPECT_LT(at_apn, at_dial);
    EXPECT_LT(at_dial, at_up);
    EXPECT_NE(std::string::npos, at_up);
    auto calls = runner_->calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("ifconfig usb0 up", calls[0].command);
    EXPECT_EQ(0u, calls[1].command.find("/sbin/udhcpc -i usb0 "));
    // Replies now reach the line handling through the port's reader.
    usb0.send("^HCSQ: \"LTE\",61,1,2,3\r\n");
    // The reply is read some time after send returns, so the status is polled.
    EXPECT_TRUE(wait_for([] { return read_status().signal == 61; }));
}

TEST_F(Modem, QuotedApnIsNotSetAndAbsentOrDisabledModemDoesNothing) {
    pty_pair usb2("/dev/ttyUSB2");
    testing::internal::CaptureStdout();
    // A quote would end the quoted APN early, so the command is not sent at all.
    modem_set_apn("bad\"apn");
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("not set"));
    EXPECT_EQ("", usb2.receive(1, 200));

    // Either flag at 0 is enough to stop modem_init before it opens the port or runs a command.
    config_system().g4_enable.store(0);
    modem_init();
    config_system().g4_enable.store(1);
    config_system().g4_dev_exist.store(0);
    modem_init();
    EXPECT_TRUE(runner_->lines().empty());
    EXPECT_EQ(-1, tty_port_fd(0));
}

/*
 * Calls the manager's handlers for version, status, reboot, reset and debug directly and compares
 * their replies and the shell commands they issue. The runner records those commands instead of
 * executing them, which is what makes reboot and reset testable. Files to be read by the debug
 * handler are created in a temporary directory that the fixture removes again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api/status_sources.h"
#include "api/web_manager.h"
#include "core/config_records.h"
#include "core/file_utils.h"
#include "platform/command_runner.h"
#include "unit/core/config_test_env.h"

namespace {

class WebCommands : public ::testing::Test {
protected:
    WebCommands() {
        // mkdtemp fills in the X characters in place, so this has to be a writable array.
        // Assigning to dir copies the name before the array goes out of scope.
        char tmpl[] = "/tmp/web_commands_XXXXXX";
        dir = mkdtemp(tmpl);
    }
    // rmdir removes just empty directories, so the files must go first. Tests that did not create
    // them lose nothing, as unlink then merely fails. The status sources are shared by the whole
    // program and are reset so that replaced ones do not reach the next test.
    ~WebCommands() override {
        unlink((dir + "/fifo").c_str());
        unlink((dir + "/small.txt").c_str());
        unlink((dir + "/big.bin").c_str());
        rmdir(dir.c_str());
        reset_status_sources();
    }

    // The handlers share one signature, so a member pointer picks the one to run. The parentheses
    // around server.*handler are required, because a call binds tighter than the pointer-to-member
    // operator.
    http_reply call(bool (web_manager::*handler)(const std::string&, request_params, http_reply&,
                                                 const std::string&, const std::string&, uint64_t, int, uint32_t),
                    const std::string& path, const request_params& params) {
        http_reply reply;
        EXPECT_TRUE((server.*handler)(path, params, reply, "", "", 1, 80, 0x7f000001));
        return reply;
    }

    config_test_env env;
    scoped_recording_runner runner;
    web_manager server{false};
    std::string dir;
};

TEST_F(WebCommands, VersionIsExact) {
    http_reply r = call(&web_manager::get_version, "/get_version", {});
    EXPECT_EQ("text/xml", r.first);
    // The whole body is compared, including the missing line break between the number and the
    // closing tag, so a new version number means editing this test and the status test.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<version>\r\n1.07</version>\r\n", r.second);
}

TEST_F(WebCommands, StatusEndsWithCacheAndClientBlocks) {
    // Starts from the program's own sources and replaces two, leaving the others as they are.
    status_sources s = program_status_sources();
    s.wifi_status = nullptr;  // no device: never called
    s.sdi_crc_errors = [] { return 0; };
    set_status_sources(s);
    http_reply r = call(&web_manager::get_status, "/get_status", {});
    EXPECT_EQ("text/xml", r.first);
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<status>\r\n<version>1.07</version>\r\n";
    EXPECT_EQ(head, r.second.substr(0, head.size()));
    // With no stream cached and no client connected each counter is 0, so the end of the document
    // is fixed. What lies between head and tail is not compared.
    const std::string tail =
        "</vi>\r\n<hls_cache>\r\n"
        "<stream id='0'>\r\n<list_size>0</list_size>\r\n<delay_list_size>0</delay_list_size>\r\n"
        "<cached_size>0</cached_size>\r\n</stream>\r\n"
        "<stream id='1'>\r\n<list_size>0</list_size>\r\n<delay_list_size>0</delay_list_size>\r\n"
        "<cached_size>0</cached_size>\r\n</stream>\r\n"
        "</hls_cache>\r\n<user>\r\n<ts0>0</ts0>\r\n<flv0>0</flv0>\r\n<pri0>0</pri0>\r\n<web>0</web>\r\n"
        "<rtsp>0</rtsp>\r\n</user>\r\n</status>\r\n";
    // Must stop the test on failure: a shorter body would make the subtraction below wrap around
    // and substr throw.
    ASSERT_GE(r.second.size(), tail.size());
    EXPECT_EQ(tail, r.second.substr(r.second.size() - tail.size()));
}

TEST_F(WebCommands, RebootAnswersThenRestarts) {
    http_reply r = call(&web_manager::reboot, "/reboot", {});
    EXPECT_EQ("text/html", r.first);
    EXPECT_EQ("succeed", r.second);
    // The order matters: sync has to come before the restart so that written data reaches the
    // disk. The trailing & puts reboot in the background, so the shell call does not wait for it.
    std::vector<std::string> want = {"killall udhcpd", "killall hostapd", "killall wpa_supplicant",
                                     "rm /tmpbox/wlan0_dhcp_ip", "sync", "ls /", "reboot&"};
    EXPECT_EQ(want, runner->lines());
}

TEST_F(WebCommands, ResetRestoresFactoryFileThenRestarts) {
    // The file has to exist before the reset, or its absence afterwards would prove nothing.
    ASSERT_EQ(0, config_save());
    ASSERT_EQ(0, access(env.settings("duv.ini").c_str(), F_OK));
    http_reply r = call(&web_manager::reset, "/reset", {});
    EXPECT_EQ("succeed", r.second);
    EXPECT_EQ("text/html", r.first);
    EXPECT_NE(0, access(env.settings("duv.ini").c_str(), F_OK)) << "duv.ini left in the settings directory";
    // Two commands for the factory file and the logos, followed by the same seven that a plain
    // reboot issues.
    std::vector<std::string> want = {"cp /tmpbox/duv.ini /duv/duv.ini",
                                     "rm /duv/logo*.*",
                                     "killall udhcpd",
                                     "killall hostapd",
                                     "killall wpa_supplicant",
                                     "rm /tmpbox/wlan0_dhcp_ip",
                                     "sync",
                                     "ls /",
                                     "reboot&"};
    EXPECT_EQ(want, runner->lines());
}

struct debug_case {
    const char* what;
    request_params params;
    // The text "<nonempty>" is a marker for contents that cannot be known beforehand.
    std::string body;      // expected body
    std::string command;   // expected command line, "" for none
};

// Each refused request gives an empty body and no command, so both are checked on every row. The
// cat rows expect no command either: the file is read without going through the shell.
TEST_F(WebCommands, DebugCommands) {
    write_file(dir + "/small.txt", "hello\nworld\n");
    // 3 MiB, of which the reply may hold just the first 1 << 20 = 1048576 bytes. A letter that
    // changes every 4096 bytes lets a block read from a neighbouring position be noticed.
    std::string big(3 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
    write_file(dir + "/big.bin", big);
    // Opening a FIFO for reading normally blocks until a writer appears, so a handler that opened
    // it would hang the test.
    ASSERT_EQ(0, mkfifo((dir + "/fifo").c_str(), 0600));
    runner->script("dmesg", "kernel ring\n");
    runner->script("lsusb", "Bus 001\n");
    runner->script("ifconfig", "eth0 up\n");
    runner->script("route", "default gw\n");
    // Just the start of the command, so one entry answers for both hosts in the table.
    runner->script("ping -w 1 -W 1 -c 1 ", "1 packets transmitted\n");
    const debug_case cases[] = {
        {"cat of a regular file", {{"cmd", "cat"}, {"file", dir + "/small.txt"}}, "hello\nworld\n", ""},
        {"cat of a missing file", {{"cmd", "cat"}, {"file", dir + "/none"}}, "", ""},
        {"cat of a directory", {{"cmd", "cat"}, {"file", dir}}, "", ""},
        {"cat of a FIFO (never opened)", {{"cmd", "cat"}, {"file", dir + "/fifo"}}, "", ""},
        {"cat of /dev/zero (never opened)", {{"cmd", "cat"}, {"file", "/dev/zero"}}, "", ""},
        {"cat of a 3 MiB file", {{"cmd", "cat"}, {"file", dir + "/big.bin"}}, big.substr(0, 1 << 20), ""},
        {"cat without a file", {{"cmd", "cat"}}, "", ""},
        {"cat of a /proc text file", {{"cmd", "cat"}, {"file", "/proc/self/stat"}}, "<nonempty>", ""},
        {"dmesg", {{"cmd", "dmesg"}}, "kernel ring\n", "dmesg"},
        {"lsusb", {{"cmd", "lsusb"}}, "Bus 001\n", "lsusb"},
        {"ifconfig", {{"cmd", "ifconfig"}}, "eth0 up\n", "ifconfig"},
        {"route", {{"cmd", "route"}}, "default gw\n", "route"},
        {"ping an address", {{"cmd", "ping 127.0.0.1"}}, "1 packets transmitted\n", "ping -w 1 -W 1 -c 1 127.0.0.1"},
        {"ping a host name", {{"cmd", "ping encoder-2.local"}}, "1 packets transmitted\n",
         "ping -w 1 -W 1 -c 1 encoder-2.local"},
        {"ping an option", {{"cmd", "ping -f"}}, "", ""},
        {"ping two words", {{"cmd", "ping a b"}}, "", ""},
        {"ping with two blanks", {{"cmd", "ping  a"}}, "", ""},
        {"ping a shell word", {{"cmd", "ping a;reboot"}}, "", ""},
        {"ping nothing", {{"cmd", "ping"}}, "", ""},
        {"ping a 254-character name", {{"cmd", "ping " + std::string(254, 'h')}}, "", ""},
        {"pingx", {{"cmd", "pingx"}}, "", ""},
        {"an unknown command", {{"cmd", "reboot"}}, "", ""},
        {"no cmd", {}, "", ""},
    };
    for (const debug_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the lines of the previous row but not the scripted answers, which were set before
        // the loop and must still work in each pass.
        runner->clear();
        http_reply r = call(&web_manager::debug, "/debug", c.params);
        EXPECT_EQ("text/txt", r.first);
        // Bodies are compared inside EXPECT_TRUE so that a mismatch reports the size and does not
        // print up to a mebibyte of text.
        if (c.body == "<nonempty>")
            EXPECT_FALSE(r.second.empty());
        else
            EXPECT_TRUE(c.body == r.second) << "body of " << r.second.size() << " bytes";
        std::vector<std::string> want;
        if (!c.command.empty()) want.push_back(c.command);
        EXPECT_EQ(want, runner->lines());
    }
    // A 253-character host is still a host.
    runner->clear();
    call(&web_manager::debug, "/debug", {{"cmd", "ping " + std::string(253, 'h')}});
    // Counterpart of the 254-character row, which must run nothing: together they fix the limit at
    // 253.
    EXPECT_EQ(1u, runner->lines().size());
}

}  // namespace

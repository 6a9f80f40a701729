/*
 * Checks the commands that keep the serial bridge, the frpc tunnel and telnetd running, without
 * starting any of them. A test sets fields of the shared system configuration, calls the check or
 * apply function, and compares the commands the recording runner collected, in order. For the two
 * supervised daemons the sequence is a process listing, a killall and a start, and it stops early
 * when the listing shows one running or the configured address is malformed. The frpc tests also
 * read back the configuration file written from its template.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "core/config_records.h"
#include "core/file_utils.h"
#include "device/serial_bridge.h"
#include "platform/command_runner.h"

namespace {

// Used both as the expected first command and as the key for scripted listings, so a changed blank
// or quote breaks both.
const char* const k_ps_remserial = "ps | grep 'remserial' | grep -v 'grep'";
const char* const k_ps_frpc = "ps | grep 'frpc' | grep -v 'grep'";
// What busybox ps prints for a running daemon.
const char* const k_ps_line = "  417 root      0:00 ./remserial -p 5150 -s \"9600 raw\" /dev/ttyAMA1\n";

// Gives a test its own directory and known settings. The configuration object is shared by the
// process and is not restored afterwards, so SetUp assigns each field these tests depend on.
class RemoteAccess : public testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/remote_accessXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        // The trailing slash belongs to the value: file names are appended to it directly, here
        // and in the expected frpc command.
        dir_ = std::string(dir) + "/";
        set_remote_access_directory(dir_);
        system_config& sys = config_system();
        // Mode -1 and the zero enable flags below start everything switched off; a test turns on
        // what it needs.
        sys.remserial_server_mode.store(-1);
        sys.remserial_baudrate.store(9600);
        sys.remserial_tcp_port.store(5150);
        sys.remserial_remote_server.assign("192.168.1.169");
        sys.frp_enable.store(0);
        sys.frp_server_addr.assign("192.168.1.100");
        sys.frp_server_port.store(7000);
        sys.frp_remote_port.store(7077);
        sys.telnetd_enable.store(0);
    }
    void TearDown() override {
        set_remote_access_directory("");
        std::string cmd = "rm -rf " + dir_;
        (void)!system(cmd.c_str());
    }
    std::vector<std::string> lines() { return runner_->lines(); }
    std::string dir_;
    scoped_recording_runner runner_;
};

}  // namespace

TEST_F(RemoteAccess, BridgeForms) {
    const struct {
        const char* what;
        int mode;
        const char* remote;
        std::vector<std::string> commands;
    } rows[] = {
        {"mode 0 without a remote server: server", 0, "",
         {k_ps_remserial, "killall remserial", "./remserial -p 6000 -s \"115200 raw\" /dev/ttyAMA1 &"}},
        {"mode 1 with a remote server: server", 1, "10.1.2.3",
         {k_ps_remserial, "killall remserial", "./remserial -p 6000 -s \"115200 raw\" /dev/ttyAMA1 &"}},
        {"mode 0 with a remote server: client", 0, "bridge-1.example",
         {k_ps_remserial, "killall remserial",
          "./remserial -r bridge-1.example -p 6000 -s \"115200 raw\" /dev/ttyAMA1 &"}},
        {"mode -1: nothing", -1, "10.1.2.3", {}},
        {"malformed remote server: not started", 0, "10.1.2.3;reboot", {k_ps_remserial, "killall remserial"}},
        {"option-like remote server: not started", 0, "-e", {k_ps_remserial, "killall remserial"}},
    };
    // Port 6000 and speed 115200 differ from the 5150 and 9600 of SetUp, so the expected commands
    // show that the current settings are used.
    config_system().remserial_tcp_port.store(6000);
    config_system().remserial_baudrate.store(115200);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        runner_->clear();
        config_system().remserial_server_mode.store(r.mode);
        config_system().remserial_remote_server.assign(r.remote);
        testing::internal::CaptureStdout();
        check_remserial();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.commands, lines());
        // Three commands means the daemon was started, and that start command must also have been
        // printed. The other rows end after two commands or none, and their output is not
        // compared.
        if (r.commands.size() == 3) {
            EXPECT_EQ(r.commands[2] + "\n", out);
        }
    }
}

TEST_F(RemoteAccess, RunningDaemonsAreLeftAlone) {
    // Both scripted listings are longer than 20 characters, so each check ends after its own
    // listing.
    runner_->script(k_ps_remserial, k_ps_line);
    runner_->script(k_ps_frpc, "  420 root      0:00 /tmpbox/frpc -c /tmpbox/frpc.ini\n");
    config_system().remserial_server_mode.store(1);
    config_system().frp_enable.store(1);
    check_remserial();
    check_frpc();
    EXPECT_EQ((std::vector<std::string>{k_ps_remserial, k_ps_frpc}), lines());
    // 20 characters or fewer count as nothing running.
    runner_->clear();
    // Takes over from the fixture's runner for the rest of the test. Exactly 20 characters is the
    // upper edge of "nothing running", so the listing, the killall and the start are all recorded.
    scoped_recording_runner short_ps;
    short_ps->script(k_ps_remserial, std::string(20, 'x'));
    check_remserial();
    EXPECT_EQ(3u, short_ps->lines().size());
}

TEST_F(RemoteAccess, FrpcStartsWithItsConfigurationFromTheTemplate) {
    // The port placeholder appears twice, once in a comment line, to show that each occurrence is
    // replaced wherever it stands.
    write_file(dir_ + "frpc.txt",
               "[common]\nserver_addr = %%frp_server_addr%%\nserver_port = %%frp_server_port%%\n"
               "token = k\n[web]\nremote_port = %%frp_remote_port%%\n# again %%frp_remote_port%%\n");
    write_file(dir_ + "frpc.ini", "old");
    // The old file starts out readable by everyone. Ending at 0600 shows that the mode is
    // tightened on an existing file too, where a creation mode alone would have no effect.
    chmod((dir_ + "frpc.ini").c_str(), 0644);
    config_system().frp_server_addr.assign("frp.example");
    config_system().frp_remote_port.store(7123);
    check_frpc();
    EXPECT_TRUE(lines().empty());  // frp_enable off: no supervision
    config_system().frp_enable.store(1);
    testing::internal::CaptureStdout();
    check_frpc();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string start = dir_ + "frpc -c " + dir_ + "frpc.ini &";
    EXPECT_EQ((std::vector<std::string>{k_ps_frpc, "killall frpc", start}), lines());
    EXPECT_EQ(start + "\n", out);
    EXPECT_EQ(
        "[common]\nserver_addr = frp.example\nserver_port = 7000\ntoken = k\n[web]\nremote_port = 7123\n"
        "# again 7123\n",
        read_file(dir_ + "frpc.ini"));
    struct stat st;
    ASSERT_EQ(0, stat((dir_ + "frpc.ini").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(RemoteAccess, FrpcEdgeCases) {
    config_system().frp_enable.store(1);
    // A malformed server address starts nothing.
    write_file(dir_ + "frpc.txt", "%%frp_server_addr%%");
    config_system().frp_server_addr.assign("frp.example;reboot");
    testing::internal::CaptureStdout();
    check_frpc();
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("not started"));
    EXPECT_EQ((std::vector<std::string>{k_ps_frpc, "killall frpc"}), lines());
    // The directory is new and this test has not created frpc.ini, so empty text here means there
    // is no file or nothing in it.
    EXPECT_EQ("", read_file(dir_ + "frpc.ini"));  // not written either

    // A missing template gives an empty configuration.
    unlink((dir_ + "frpc.txt").c_str());
    config_system().frp_server_addr.assign("10.0.0.9");
    // Old content makes the result telling: the file has to be emptied, not merely left alone.
    write_file(dir_ + "frpc.ini", "stale");
    testing::internal::CaptureStdout();
    write_frpc_ini();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ("", read_file(dir_ + "frpc.ini"));
}

// No listing is involved here: the setting 0 gives a killall and 1 gives a start, one command for
// each call.
TEST_F(RemoteAccess, TelnetdFollowsItsSetting) {
    apply_telnetd();
    config_system().telnetd_enable.store(1);
    apply_telnetd();
    EXPECT_EQ((std::vector<std::string>{"killall telnetd", "telnetd &"}), lines());
}

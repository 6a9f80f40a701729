/*
 * Compares the command lines of the reboot and Wi-Fi stop sequences on a recording runner, then
 * drives the real shell runner with small commands. A detached command runs on after the call
 * returns, so those tests work in a fresh temporary directory and poll for a file that the command
 * creates last.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/file_utils.h"
#include "device/shell_commands.h"
#include "platform/command_runner.h"

TEST(RebootSequence, ExactCommandLinesInOrder) {
    scoped_recording_runner rec;
    testing::internal::CaptureStdout();
    reboot_device();
    testing::internal::GetCapturedStdout();
    std::vector<std::string> want = {"killall udhcpd", "killall hostapd", "killall wpa_supplicant",
                                     "rm /tmpbox/wlan0_dhcp_ip", "sync", "ls /", "reboot&"};
    EXPECT_EQ(rec->lines(), want);
    rec->clear();
    restart_device();
    EXPECT_EQ(rec->lines(), want);
    rec->clear();
    stop_wifi_services();
    // Stopping Wi-Fi is the first part of the reboot sequence: the three killall lines and the rm.
    want.resize(4);
    EXPECT_EQ(rec->lines(), want);
}

TEST(ReadCommandOutput, AppendsAndReportsTheStatus) {
    scoped_recording_runner rec;
    rec->script("fails", "", -1);
    rec->script("ok", "hello\n", 0);
    std::string out = "before:";
    EXPECT_EQ(read_command_output("ok", out), 0);
    EXPECT_EQ(out, "before:hello\n");
    EXPECT_EQ(read_command_output("fails", out), -1);
    EXPECT_EQ(out, "before:hello\n");
}

// The real shell runner, with harmless commands only.
TEST(ShellRunner, CollectsLongOutputWholeAndReturnsTheWaitStatus) {
    shell_runner sh;
    std::string out = "x";
    // The 500 lines make 60 + 630 + 3200 = 3890 bytes, so a capture that ended after one short
    // read would lose the tail.
    EXPECT_EQ(sh.capture("i=0; while [ $i -lt 500 ]; do echo line$i; i=$((i+1)); done", out), 0);
    std::ostringstream want;
    want << "x";
    for (int i = 0; i < 500; ++i) want << "line" << i << "\n";
    EXPECT_EQ(out, want.str());
    std::string quiet = "kept";
    // The result is the raw wait status, not the exit code: on Linux, exit 3 comes back as 768,
    // which the macros decode.
    int status = sh.capture("exit 3", quiet);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(quiet, "kept");
}

TEST(ShellRunner, DetachedCommandHoldsOnlyStandardDescriptorsAndLeavesNoZombie) {
    char dir[] = "/tmp/encoderd-detach-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string list = std::string(dir) + "/fds", done = std::string(dir) + "/done";
    // A descriptor the program holds without close-on-exec must not leak.
    int leaky = dup(1);
    // dup() returns the lowest free number; a value below 3 would mean a closed standard
    // descriptor, and the list below would prove nothing.
    ASSERT_GE(leaky, 3);
    shell_runner sh;
    // After exec the shell's own output goes to the list, and $$ is the shell's pid, so ls shows
    // the shell's descriptors and not its own. The done file comes last, when the list is
    // complete.
    pid_t pid = sh.detach("exec > " + list + "; ls /proc/$$/fd; sleep 0.2; touch " + done);
    close(leaky);
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 500 && access(done.c_str(), F_OK) != 0; ++i) usleep(10000);
    ASSERT_EQ(access(done.c_str(), F_OK), 0);
    std::istringstream fds(read_file(list));
    std::string fd;
    std::vector<std::string> open;
    while (fds >> fd) open.push_back(fd);
    EXPECT_EQ(open, (std::vector<std::string>{"0", "1", "2"}));
    // Neither the shell nor the intermediate child is our child any more.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    unlink(list.c_str());
    unlink(done.c_str());
    rmdir(dir);
}

TEST(ShellRunner, DetachedCommandStartsWithDefaultSigpipe) {
    char dir[] = "/tmp/encoderd-sigpipe-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string out = std::string(dir) + "/sig";
    // An ignored signal stays ignored across fork and exec, so the command would inherit this
    // setting unless detach() resets it.
    signal(SIGPIPE, SIG_IGN);
    shell_runner sh;
    // The mv within one directory is atomic, so the poll cannot see a half-written file.
    ASSERT_GT(sh.detach("grep SigIgn /proc/$$/status > " + out + ".tmp; mv " + out + ".tmp " + out), 0);
    for (int i = 0; i < 500 && access(out.c_str(), F_OK) != 0; ++i) usleep(10000);
    std::string line = read_file(out);
    ASSERT_FALSE(line.empty());
    // SigIgn is a hexadecimal mask in which signal n has bit n - 1: SIGPIPE is 13, so an ignored
    // one would show as 0x1000.
    unsigned long long mask = strtoull(line.c_str() + line.find(':') + 1, nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << line;
    unlink(out.c_str());
    rmdir(dir);
}

TEST(ShellRunner, ArgumentVectorReachesTheProgramUnexpandedAndSignalsReachAProcess) {
    char dir[] = "/tmp/encoderd-argv-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string out = std::string(dir) + "/arg", pwned = std::string(dir) + "/pwned";
    shell_runner sh;
    // The second argument would run a command if a shell saw it.
    std::string hostile = "hostname:x$(touch " + pwned + ")`touch " + pwned + "`";
    // For sh -c the next argument is $0 and the one after it $1; a quoted "$1" is expanded once
    // and its content is not run.
    pid_t pid = sh.detach_argv({"/bin/sh", "-c", "printf '%s' \"$1\" > " + out + ".tmp; mv " + out + ".tmp " + out,
                                "sh", hostile});
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 500 && access(out.c_str(), F_OK) != 0; ++i) usleep(10000);
    EXPECT_EQ(read_file(out), hostile);
    EXPECT_NE(access(pwned.c_str(), F_OK), 0);
    EXPECT_EQ(sh.detach_argv({}), -1);

    pid_t sleeper = sh.detach_argv({"/bin/sleep", "30"});
    ASSERT_GT(sleeper, 0);
    EXPECT_EQ(sh.send_signal(sleeper, SIGKILL), 0);
    // Adopted by init (or a subreaper), so it vanishes once killed and reaped.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        // The process is not our child, so waitpid() cannot watch it. An empty stat file means
        // that it is gone, and Z after the name in parentheses means killed but not yet reaped.
        std::string state = read_file("/proc/" + std::to_string(sleeper) + "/stat");
        gone = state.empty() || state.find(") Z") != std::string::npos;
        if (!gone) usleep(10000);
    }
    EXPECT_TRUE(gone);
    unlink(out.c_str());
    rmdir(dir);

    scoped_recording_runner rec;
    rec->detach_argv({"/sbin/udhcpc", "-i", "eth0"});
    rec->send_signal(77, SIGKILL);
    EXPECT_EQ(rec->lines(), (std::vector<std::string>{"/sbin/udhcpc -i eth0", "kill -9 77"}));
}

// NTP daemon restarts and the clocks, with the recording command runner (and
// for real inside the sandbox).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/config_records.h"
#include "device/time_clock.h"
#include "platform/command_runner.h"

namespace {

// Recorded lines are compared as whole strings, and the kill test also keys its scripted listing
// on this text, so it must match the command under test character for character.
const char* const k_ps = "ps | grep 'ntpd' | grep -v 'grep'";

// Points the code under test at a scratch process directory and a recording runner, so no test on
// this fixture touches real processes. The clock and NTP settings and TZ are process-wide; the
// constructor saves them and the destructor puts them back for whatever test runs next.
class Ntpd : public testing::Test {
protected:
    Ntpd() {
        // mkdtemp overwrites the six X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/ntpd_proc_XXXXXX";
        proc_ = mkdtemp(pattern);
        set_ntpd_proc_root(proc_);
        auto& sys = config_system();
        saved_enable_ = sys.ntp_enable;
        saved_server_ = sys.ntp_server.get();
        saved_zone_ = sys.time_zone;
        const char* tz = getenv("TZ");
        // An unset TZ and an empty one mean different things to the C library, so the flag records
        // which it was. The value itself is copied because a later setenv may invalidate getenv's
        // pointer.
        had_tz_ = tz != nullptr;
        if (tz) saved_tz_ = tz;
    }
    ~Ntpd() override {
        set_ntpd_proc_root("");
        auto& sys = config_system();
        sys.ntp_enable = saved_enable_;
        sys.ntp_server.assign(saved_server_);
        sys.time_zone = saved_zone_;
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library keeps the zone it last loaded; without this call the restored TZ might not
        // take effect at once.
        tzset();
        // The error_code form reports failure without throwing a filesystem error, which must not
        // leave a destructor.
        std::error_code ec;
        std::filesystem::remove_all(proc_, ec);
    }
    // Fakes the one entry of a process that these tests need, <pid>/comm, under the scratch root.
    // The trailing newline is there because the kernel's own comm file ends with one.
    void process(int pid, const char* comm) {
        std::filesystem::create_directories(proc_ + "/" + std::to_string(pid));
        std::ofstream(proc_ + "/" + std::to_string(pid) + "/comm") << comm << "\n";
    }
    std::string proc_, saved_server_, saved_tz_;
    uint32_t saved_enable_ = 0;
    int32_t saved_zone_ = 0;
    bool had_tz_ = false;
    scoped_recording_runner runner_;
};

TEST_F(Ntpd, SetClockAndRtc) {
    config_system().time_zone = 8;
    apply_time_zone();
    struct {
        int64_t unix_seconds;
        std::vector<std::string> lines;
    } cases[] = {
        {1262304000, {"hwclock -w --utc"}},  // 2010-01-01: the date stays
        {1514764799, {"hwclock -w --utc"}},  // 2017-12-31 23:59:59 UTC is 2018 local, but see below
        {1706745599, {"date -s 2024.02.01-07:59:59", "hwclock -w --utc"}},  // 2024-01-31 23:59:59 UTC
    };
    // 2017-12-31 23:59:59 UTC is 2018-01-01 07:59:59 at UTC+8: the local year counts.
    cases[1].lines = {"date -s 2018.01.01-07:59:59", "hwclock -w --utc"};
    // The expected date is local time. For the last row, 23:59:59 UTC on 31 January plus 8 hours
    // is 07:59:59 on 1 February 2024, so the day and the month both move.
    for (const auto& c : cases) {
        runner_->clear();
        set_clock_and_rtc(c.unix_seconds);
        EXPECT_EQ(runner_->lines(), c.lines) << c.unix_seconds;
    }
    // This is the same instant as the second row above. Moving the zone from +8 to -5 puts it back
    // in 2017, and the date command disappears.
    config_system().time_zone = -5;
    apply_time_zone();
    runner_->clear();
    set_clock_and_rtc(1514764799);  // 2017-12-31 18:59:59 local: nothing but the hardware clock
    EXPECT_EQ(runner_->lines(), std::vector<std::string>{"hwclock -w --utc"});
}

// A disabled daemon gives no command at all, not even the listing. With it enabled the listing
// comes first, and a server that is empty, has a blank or shell characters, or looks like an
// option ends the sequence there without a start.
TEST_F(Ntpd, RestartTable) {
    struct {
        const char* name;
        int enable;
        const char* server;
        std::vector<std::string> lines;
    } cases[] = {
        {"off", 0, "pool.ntp.org", {}},
        {"host name", 1, "pool.ntp.org", {k_ps, "ntpd -p pool.ntp.org &"}},
        {"address", 1, "10.200.0.2", {k_ps, "ntpd -p 10.200.0.2 &"}},
        {"empty", 1, "", {k_ps}},
        {"shell text", 1, "x;reboot", {k_ps}},
        {"blank", 1, "a b", {k_ps}},
        {"an option", 1, "-q", {k_ps}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config_system().ntp_enable = c.enable;
        config_system().ntp_server.assign(c.server);
        runner_->clear();
        restart_ntpd();
        EXPECT_EQ(runner_->lines(), c.lines);
    }
}

// The listing alone does not decide a kill. Pid 500 matches on its arguments but its comm says
// tail, 777 has no entry under the scratch root, and pid 1 is spared although its comm is ntpd.
TEST_F(Ntpd, KillsEveryListedNtpdAndNothingElse) {
    process(310, "ntpd");
    process(422, "ntpd");
    process(500, "tail");
    process(1, "ntpd");
    struct {
        const char* name;
        const char* ps;
        std::vector<std::string> lines;
    } cases[] = {
        {"20 characters or fewer", "  310 root  0:00 nt\n", {k_ps}},
        {"two daemons and a tail on ntpd.conf",
         "  310 root      0:00 ntpd -p a\n  422 root      0:00 ntpd -p b\n  500 root      0:00 tail -f ntpd.conf\n",
         {k_ps, "kill -9 310", "kill -9 422"}},
        {"pid 1 and a vanished pid", "    1 root      0:00 ntpd\n  777 root      0:00 ntpd -p c\n", {k_ps}},
    };
    // The first row's listing is exactly 20 characters with its newline, the longest that still
    // counts as nothing running; pid 310 survives it although its comm says ntpd.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new runner for each row keeps the scripted listing and the recorded lines of one row
        // out of the next.
        scoped_recording_runner runner;
        runner->script(k_ps, c.ps);
        kill_ntpd();
        EXPECT_EQ(runner->lines(), c.lines);
    }
}

// ---- for real inside the sandbox (the ntpd stub keeps running as "ntpd") --------------

std::string comm_of(pid_t pid) {
    // A process that has ended leaves the stream unopened, and the result is then an empty string.
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string s;
    std::getline(in, s);
    return s;
}

// Counts a zombie as gone: a killed child of this test keeps its /proc entry until waitpid
// collects it.
bool gone(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The name in parentheses may itself contain blanks or brackets, so the last ')' is the sure
    // landmark. In "310 (ntpd) Z 1" it is at index 9 and the state letter at 11.
    size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
}

// The vector must end with nullptr, as execv requires, and its first element is used as the path.
pid_t start(const std::vector<const char*>& argv) {
    pid_t p = fork();
    if (p == 0) {
        setsid();
        execv(argv[0], const_cast<char* const*>(argv.data()));
        // Reached when execv fails. _exit skips the exit handlers and stdio buffers inherited from
        // the test process, which exit would run and flush a second time.
        _exit(127);
    }
    return p;
}

size_t stub_lines(const std::string& line) {
    std::ifstream in("/sandbox/out/stub.log");
    std::string l;
    size_t n = 0;
    while (std::getline(in, l)) n += l == line;
    return n;
}

TEST(NtpdInSandbox, RestartLeavesOneDaemonAndSparesOthers) {
    // Nothing here may run outside the sandbox.
    ASSERT_TRUE(std::filesystem::exists("/sandbox/stubs/ntpd")) << "run inside the sandbox only";
    auto previous = set_command_runner(std::make_shared<shell_runner>());
    char pattern[] = "/tmp/ntpd_conf_XXXXXX";
    const std::string dir = mkdtemp(pattern);
    std::ofstream(dir + "/ntpd.conf") << "server x\n";
    const pid_t a = start({"/sandbox/stubs/ntpd", "-p", "old-a", nullptr});
    const pid_t b = start({"/sandbox/stubs/ntpd", "-p", "old-b", nullptr});
    const std::string conf = dir + "/ntpd.conf";
    const pid_t tail = start({"/bin/busybox", "tail", "-f", conf.c_str(), nullptr});
    // Until execv has happened, a child still carries the test program's name and would not be
    // recognised as ntpd. The wait is at most 200 times 50 ms, or 10 s.
    for (int i = 0; i < 200 && (comm_of(a) != "ntpd" || comm_of(b) != "ntpd"); ++i) usleep(50000);
    ASSERT_EQ(comm_of(a), "ntpd");
    ASSERT_EQ(comm_of(b), "ntpd");
    // The log may already hold this line from an earlier start, so the check below is for exactly
    // one more.
    const size_t before = stub_lines("ntpd -p 10.200.0.2");
    auto& sys = config_system();
    const uint32_t saved_enable = sys.ntp_enable;
    const std::string saved_server = sys.ntp_server.get();
    sys.ntp_enable = 1;
    sys.ntp_server.assign("10.200.0.2");
    restart_ntpd();
    for (int i = 0; i < 200 && !(gone(a) && gone(b)); ++i) usleep(50000);
    EXPECT_TRUE(gone(a));
    EXPECT_TRUE(gone(b));
    EXPECT_FALSE(gone(tail));
    // The start command ends in "&", so restart_ntpd can return before the new daemon has written
    // its line.
    for (int i = 0; i < 200 && stub_lines("ntpd -p 10.200.0.2") == before; ++i) usleep(50000);
    EXPECT_EQ(stub_lines("ntpd -p 10.200.0.2"), before + 1);
    // Clean up: the new daemon and the tail.
    kill(tail, SIGKILL);
    waitpid(tail, nullptr, 0);
    waitpid(a, nullptr, 0);
    waitpid(b, nullptr, 0);
    sys.ntp_enable = 0;
    commands()->run("killall ntpd");
    sys.ntp_enable = saved_enable;
    sys.ntp_server.assign(saved_server);
    set_command_runner(previous);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace

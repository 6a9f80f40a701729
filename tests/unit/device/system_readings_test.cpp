// The system readings on fixture files: temperatures, CPU use, memory and
// interface counters.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "api/status_sources.h"
#include "app/timer_monitor.h"
#include "device/system_readings.h"
#include "net/hls_playlist.h"

namespace {

// Gives each test its own directory tree and points the readings at it, so the fixtures are
// written under the same paths as the real /proc and /sys files. Values that the program itself
// remembers, such as the last CPU sample, are not reset here.
class Readings : public testing::Test {
protected:
    Readings() {
        char pattern[] = "/tmp/readings_XXXXXX";
        root_ = mkdtemp(pattern);
        std::filesystem::create_directories(root_ + "/proc/net");
        std::filesystem::create_directories(root_ + "/sys/bus/iio/devices/iio:device0");
        set_readings_root(root_);
    }
    ~Readings() override {
        // The root is put back before the tree is deleted, so that later tests do not read below a
        // path that is gone.
        set_readings_root("");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    void put(const std::string& path, const std::string& text) { std::ofstream(root_ + path) << text; }
    // The parameters are not in file order: /proc/stat has idle in the fourth column and iowait in
    // the fifth. With the other columns at 0, busy is user + iowait. The cpu0 line must not be
    // mixed into the totals.
    static std::string stat_line(uint64_t user, uint64_t iowait, uint64_t idle) {
        return "cpu  " + std::to_string(user) + " 0 0 " + std::to_string(idle) + " " + std::to_string(iowait) +
               " 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 0 0 0\n";
    }
    std::string root_;
};

TEST_F(Readings, Temperatures) {
    const std::string dir = "/sys/bus/iio/devices/iio:device0/";
    EXPECT_EQ(ps_temperature_raw(), 0);  // missing files
    EXPECT_EQ(remote_temperature_raw(), 0);
    EXPECT_EQ(pl_temperature_raw(), 0);
    // Raw 0 is a valid reading of -280, while text that is no number gives 0, just as a missing
    // file does. A result of 0 can also be real, as for 36000, so callers cannot tell it from a
    // failure.
    struct {
        const char* raw;
        int celsius;
    } cases[] = {{"40000\n", 30}, {"41500\n", 42}, {"36000\n", 0}, {"0\n", -280}, {"junk\n", 0}};
    for (const auto& c : cases) {
        put(dir + "in_temp0_ps_temp_raw", c.raw);
        EXPECT_EQ(ps_temperature_raw(), c.celsius) << c.raw;
    }
    put(dir + "in_temp1_remote_temp_raw", "41500");
    put(dir + "in_temp2_pl_temp_raw", "40000");
    EXPECT_EQ(remote_temperature_raw(), 42);
    EXPECT_EQ(pl_temperature_raw(), 30);
}

TEST_F(Readings, CpuUse) {
    uint64_t busy = 7, idle = 7;
    read_proc_stat(busy, idle);  // no file: both kept
    EXPECT_EQ(busy, 7u);
    EXPECT_EQ(idle, 7u);
    put("/proc/stat", "intr 1 2 3\n");
    read_proc_stat(busy, idle);  // no "cpu": busy 0, idle kept
    EXPECT_EQ(busy, 0u);
    EXPECT_EQ(idle, 7u);
    // Busy includes iowait; idle is the idle column alone.
    put("/proc/stat", "cpu  10 20 30 400 50 60 70 80 0 0\n");
    read_proc_stat(busy, idle);
    // 10 + 20 + 30 + 50 + 60 + 70 = 240; the eighth column, 80, is not counted.
    EXPECT_EQ(busy, 240u);
    EXPECT_EQ(idle, 400u);

    put("/proc/stat", stat_line(900, 100, 5000));  // busy 1000
    update_cpu_usage();                            // first sample (or a later one of an earlier test)
    put("/proc/stat", stat_line(950, 150, 5300));  // busy 1100: 100 of 400
    // The percentage comes from the differences between two samples: busy rose by 100 and idle by
    // 300, so 100 of 400 is 25.
    EXPECT_EQ(update_cpu_usage(), 25);
    EXPECT_EQ(cpu_usage_percent(), 25);
    EXPECT_EQ(cpu_usage(), 25);
    // Both differences are 0 now, so there is no total to divide by.
    EXPECT_EQ(update_cpu_usage(), 25);  // no change: the last value stays
    // Counts above 2^32 (about two months of uptime on four cores).
    const uint64_t big = 5000000000ull;
    put("/proc/stat", stat_line(big, 0, big));
    // The jump to the big counts only sets a new base, so its result is not checked; the next
    // sample adds 300 busy and 100 idle, which is 75 percent.
    update_cpu_usage();
    put("/proc/stat", stat_line(big + 300, 0, big + 100));
    EXPECT_EQ(update_cpu_usage(), 75);
}

TEST_F(Readings, MemoryLinesOneAndThree) {
    uint32_t free = 1, total = 2;
    EXPECT_FALSE(read_meminfo(free, total));
    EXPECT_EQ(free, 1u);
    EXPECT_EQ(total, 2u);
    // The value returned as free is MemAvailable from the third line, not MemFree; the two numbers
    // differ so that a mix-up shows.
    put("/proc/meminfo", "MemTotal:        4017112 kB\nMemFree:          123456 kB\nMemAvailable:    2345678 kB\n"
                         "Buffers:           11111 kB\n");
    EXPECT_TRUE(read_meminfo(free, total));
    EXPECT_EQ(total, 4017112u);
    EXPECT_EQ(free, 2345678u);
    uint32_t kb = 0;
    EXPECT_TRUE(read_available_memory_kb(kb));  // the playlist reads the same line
    EXPECT_EQ(kb, 2345678u);
    put("/proc/meminfo", "MemTotal: 4017112 kB\n");
    // With a single line there is no third one to read, so the call fails even though the file
    // exists.
    EXPECT_FALSE(read_available_memory_kb(kb));
}

TEST_F(Readings, InterfaceCounters) {
    // The usb01 line stands before usb0, so a match on the start of the name would return the
    // wrong counters. Received bytes are the first column after the colon and sent bytes the
    // ninth.
    put("/proc/net/dev",
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
        "carrier compressed\n"
        "    lo:    1024       4    0    0    0     0          0         0     2048       4    0    0    0     0       "
        "0          0\n"
        " usb01: 99999999999 1 0 0 0 0 0 0 88888888888 1 0 0 0 0 0 0\n"
        "  usb0: 6442450944 123 0 0 0 0 0 0 8589934592000 456 0 0 0 0 0 0\n");
    uint64_t rx = 1, tx = 1;
    iface_byte_counter("usb0", rx, tx);
    // Counters are returned in units of 1024 bytes: 6442450944 gives 6291456. The sent count is
    // still 8388608000 after the shift, so the result itself needs more than 32 bits.
    EXPECT_EQ(rx, 6442450944ull >> 10);
    EXPECT_EQ(tx, 8589934592000ull >> 10);
    iface_byte_counter("lo", rx, tx);
    EXPECT_EQ(rx, 1u);
    EXPECT_EQ(tx, 2u);
    // A name that is only the start of others counts as unknown, and both outputs are set to 0
    // instead of keeping their old values.
    iface_byte_counter("usb", rx, tx);
    EXPECT_EQ(rx, 0u);
    EXPECT_EQ(tx, 0u);
}

// The timer's ten-second sample of usb0 is what the status document shows;
// serving the document does not read the counters again.
TEST_F(Readings, StatusShowsTheTimersLastModemTrafficSample) {
    auto dev = [](uint64_t rx, uint64_t tx) {
        return "Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n  usb0: " + std::to_string(rx) +
               " 1 0 0 0 0 0 0 " + std::to_string(tx) + " 1 0 0 0 0 0 0\n";
    };
    const timer_operations timer = timer_operations::system();
    const status_sources status = program_status_sources();
    uint32_t in = 0, out = 0;
    put("/proc/net/dev", dev(10 << 10, 20 << 10));
    // The two function tables share one stored sample: the timer's call writes it and the status
    // call reads it. 10 << 10 bytes come out as 10.
    timer.usb0_byte_counter();
    status.modem_traffic(in, out);
    EXPECT_EQ(in, 10u);
    EXPECT_EQ(out, 20u);
    put("/proc/net/dev", dev(30 << 10, 40 << 10));
    status.modem_traffic(in, out);
    EXPECT_EQ(in, 10u) << "until the timer samples again";
    timer.usb0_byte_counter();
    status.modem_traffic(in, out);
    EXPECT_EQ(in, 30u);
    EXPECT_EQ(out, 40u);
}

}  // namespace

// Runs without the fixture, on the real /proc/meminfo, and so relies on the readings root having
// been put back.
TEST(AvailableMemory, ReadsTheThirdLineOfThisMachinesMeminfo) {
    uint32_t kb = 0;
    ASSERT_TRUE(read_available_memory_kb(kb));  // MemAvailable on this kernel
    EXPECT_GT(kb, 0u);
}

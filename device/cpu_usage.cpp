/*
 * Derives the CPU load from the growth of the kernel's counters between two updates. The first
 * update only stores a baseline, and plain readers get the last computed percentage from an atomic
 * without taking the lock.
 */
#include <stdio.h>

#include <atomic>
#include <mutex>

#include "core/file_utils.h"
#include "device/system_readings.h"

namespace {

struct cpu_counters {
    std::mutex lock;
    unsigned long long busy = 0, total = 0;
    bool have = false;
    std::atomic<int> percent{0};
};

cpu_counters& counters() {
    static cpu_counters c;
    return c;
}

// Busy and total jiffies from the "cpu" line of /proc/stat.
bool read_cpu_times(unsigned long long& busy, unsigned long long& total) {
    std::string stat = read_file("/proc/stat");
    // Zeroed because four fields are enough; missing ones then add nothing.
    unsigned long long v[8] = {};
    if (sscanf(stat.c_str(), "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
               &v[5], &v[6], &v[7]) < 4)
        return false;
    total = 0;
    for (auto x : v) total += x;
    busy = total - v[3] - v[4];  // idle and iowait are not busy
    return true;
}

}  // namespace

int update_cpu_usage() {
    cpu_counters& c = counters();
    unsigned long long busy, total;
    if (!read_cpu_times(busy, total)) return c.percent.load();
    std::lock_guard<std::mutex> g(c.lock);
    // Requiring growth avoids a division by zero and an unsigned wrap.
    if (c.have && total > c.total) {
        unsigned long long db = busy >= c.busy ? busy - c.busy : 0;
        // If busy grew by 30 and total by 120, the result is 25.
        c.percent.store(static_cast<int>(db * 100 / (total - c.total)));
    }
    c.busy = busy;
    c.total = total;
    c.have = true;
    return c.percent.load();
}

int cpu_usage() { return counters().percent.load(); }

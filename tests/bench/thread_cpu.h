// CPU time of this process's threads by kernel name, from
// /proc/self/task/*/schedstat (nanoseconds on a CPU).
#pragma once
#include <dirent.h>

#include <fstream>
#include <map>
#include <string>

inline std::map<std::string, long long> thread_cpu_ns() {
    std::map<std::string, long long> cpu;
    DIR* d = opendir("/proc/self/task");
    if (!d) return cpu;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::string name;
        long long ns = 0;
        std::ifstream(task + "/comm") >> name;
        std::ifstream(task + "/schedstat") >> ns;
        cpu[name] += ns;
    }
    closedir(d);
    return cpu;
}

// CPU microseconds per second of a thread between two readings.
inline double cpu_us_per_s(const std::map<std::string, long long>& a, const std::map<std::string, long long>& b,
                           const std::string& name, double seconds) {
    const auto i = a.find(name), j = b.find(name);
    const long long before = i == a.end() ? 0 : i->second, after = j == b.end() ? 0 : j->second;
    return (after - before) / 1000.0 / seconds;
}

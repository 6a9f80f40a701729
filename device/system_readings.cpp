/*
 * Reads system figures from /proc and /sys text files below a movable root. Temperatures and
 * memory are read afresh on each call, while CPU use and modem traffic are sampled by one function
 * and served from atomics by another, so those getters touch no file. CPU use needs two samples:
 * the counts of the previous call are kept, and the percentage comes from the difference.
 */
#include "device/system_readings.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

namespace {

std::mutex root_lock;
std::string g_root;

std::string path_of(const char* path) {
    // The joined path is returned as a new string, so the lock is not held while the file is read.
    std::lock_guard<std::mutex> g(root_lock);
    return g_root + path;
}

const char* const k_iio = "/sys/bus/iio/devices/iio:device0/";

struct cpu_sample {
    std::mutex lock;  // the timer is the only writer; tests call from anywhere
    uint64_t busy = 0, idle = 0;
    std::atomic<int32_t> percent{0};
};

cpu_sample& sample() {
    static cpu_sample s;
    return s;
}

struct traffic_sample {
    std::atomic<uint64_t> received{0}, sent{0};
};

traffic_sample& modem_sample() {
    static traffic_sample s;
    return s;
}

}  // namespace

void set_readings_root(const std::string& root) {
    std::lock_guard<std::mutex> g(root_lock);
    g_root = root;
}

int read_iio_temperature(const std::string& path) {
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return 0;
    long raw = 0;
    const int got = fscanf(f, "%ld", &raw);
    fclose(f);
    if (got != 1) return 0;
    const float r = static_cast<float>(raw);
    const double scaled = static_cast<double>(r) * 509.314;
    // Scales the raw value by 509.314 / 65536 and subtracts 280.23; the cast then cuts toward
    // zero. A raw value of 40000 gives about 310.86 - 280.23 = 30.63, returned as 30.
    return static_cast<int>(fma(scaled, 1.0 / 65536.0, -280.23));
}

int ps_temperature_raw() { return read_iio_temperature(path_of(k_iio) + "in_temp0_ps_temp_raw"); }
int remote_temperature_raw() { return read_iio_temperature(path_of(k_iio) + "in_temp1_remote_temp_raw"); }
int pl_temperature_raw() { return read_iio_temperature(path_of(k_iio) + "in_temp2_pl_temp_raw"); }

void read_proc_stat(uint64_t& busy, uint64_t& idle) {
    FILE* f = fopen(path_of("/proc/stat").c_str(), "re");
    if (!f) return;
    // One byte more than fread may fill, so the terminator written at text[n] fits even after a
    // full read.
    char text[257] = {};
    size_t n = fread(text, 1, 256, f);
    fclose(f);
    text[n] = 0;
    if (!strstr(text, "cpu")) {
        busy = 0;
        return;
    }
    char name[64];
    unsigned long long v[7] = {};
    if (sscanf(text, "%63s %llu %llu %llu %llu %llu %llu %llu", name, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
               &v[6]) != 8)
        return;
    // Index 3 is the idle column and is left out of the sum; iowait, index 4, counts as busy.
    busy = v[0] + v[1] + v[2] + v[4] + v[5] + v[6];
    idle = v[3];
}

int update_cpu_usage() {
    cpu_sample& s = sample();
    std::lock_guard<std::mutex> g(s.lock);
    // Zero busy means there is no baseline yet. The counts are taken and the old percentage is
    // returned, since one sample has no difference to work from.
    if (s.busy == 0) {
        read_proc_stat(s.busy, s.idle);
        return s.percent.load();
    }
    uint64_t busy = 0, idle = 0;
    read_proc_stat(busy, idle);
    // Counts that went back (unreadable file, counter reset) say nothing.
    if (busy >= s.busy && idle >= s.idle) {
        const uint64_t db = busy - s.busy, di = idle - s.idle;
        // Going from busy 1000, idle 5000 to busy 1030, idle 5070 gives 30 * 100 / (30 + 70) = 30
        // percent. Two equal samples would divide by zero, so they keep the last value.
        if (db + di != 0) s.percent.store(static_cast<int32_t>(db * 100 / (db + di)));
    }
    // Stored even when the counts were rejected. After an unreadable file busy is 0 here, so the
    // next call takes a new baseline.
    s.busy = busy;
    s.idle = idle;
    return s.percent.load();
}

int cpu_usage_percent() { return sample().percent.load(); }
int cpu_usage() { return cpu_usage_percent(); }

bool read_meminfo(uint32_t& free_kb, uint32_t& total_kb) {
    FILE* f = fopen(path_of("/proc/meminfo").c_str(), "re");
    if (!f) return false;
    char line[256];
    for (int n = 1; n <= 3 && fgets(line, sizeof line, f); ++n) {
        char name[256], unit[256];
        unsigned value = 0;
        // Name and number are enough, as the unit is optional. A line that does not parse still
        // advances n, because the figures are picked by line position.
        if (sscanf(line, "%255s %u %255s", name, &value, unit) < 2) continue;
        if (n == 1) total_kb = value;
        if (n == 3) free_kb = value;
    }
    fclose(f);
    return true;
}

bool read_available_memory_kb(uint32_t& kb) {
    // A file without its third line counts as unreadable (enough memory).
    uint32_t free = UINT32_MAX, total = 0;
    // read_meminfo also returns true for a short file and leaves free alone, so a surviving
    // UINT32_MAX shows that the value was never set.
    if (!read_meminfo(free, total) || free == UINT32_MAX) return false;
    kb = free;
    return true;
}

void iface_byte_counter(const std::string& name, uint64_t& received_kib, uint64_t& sent_kib) {
    received_kib = sent_kib = 0;
    FILE* f = fopen(path_of("/proc/net/dev").c_str(), "re");
    if (!f) return;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        char* colon = strchr(line, ':');
        if (!colon) continue;
        const char* start = line;
        while (*start == ' ') ++start;
        // Comparing the length as well as the text keeps "usb0" from matching an interface such as
        // "usb01".
        if (static_cast<size_t>(colon - start) != name.size() || strncmp(start, name.c_str(), name.size()) != 0)
            continue;
        unsigned long long v[9] = {};
        if (sscanf(colon + 1, "%llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                   &v[5], &v[6], &v[7], &v[8]) == 9) {
            // The receive side has eight columns, so index 0 is bytes received and index 8 bytes
            // sent. The shift divides by 1024 and rounds down: 5000 bytes become 4.
            received_kib = v[0] >> 10;
            sent_kib = v[8] >> 10;
        }
        break;
    }
    fclose(f);
}

void sample_modem_traffic() {
    uint64_t received = 0, sent = 0;
    // With usb0 absent both figures come back as 0, and these zeros replace the previous sample.
    iface_byte_counter("usb0", received, sent);
    modem_sample().received.store(received);
    modem_sample().sent.store(sent);
}

void modem_traffic(uint64_t& received_kib, uint64_t& sent_kib) {
    received_kib = modem_sample().received.load();
    sent_kib = modem_sample().sent.load();
}

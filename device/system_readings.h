// Figures of the system for the status document and the HLS playlist: SoC
// temperatures, CPU use, memory and the byte counters of an interface. The
// files they read are looked up under a root that tests can move.
#pragma once
#include <cstdint>
#include <string>

// Prefix of every file read here ("" on the appliance: the real /proc, /sys).
void set_readings_root(const std::string& root);

// Whole degrees Celsius of an IIO raw temperature file; 0 when unreadable.
int read_iio_temperature(const std::string& path);
int ps_temperature_raw();
int remote_temperature_raw();
int pl_temperature_raw();

// The "cpu" line of /proc/stat: busy = user + nice + system + iowait + irq +
// softirq, idle = the idle column. Unreadable: both kept; no "cpu": busy 0.
void read_proc_stat(uint64_t& busy, uint64_t& idle);
// Every five seconds (the timer): CPU use in percent since the previous
// sample; the first call only takes the counts.
int update_cpu_usage();
int cpu_usage_percent();
int cpu_usage();  // the same as cpu_usage_percent

// Lines 1 (MemTotal) and 3 (MemAvailable) of /proc/meminfo, in kB; false (and
// both kept) when the file cannot be read.
bool read_meminfo(uint32_t& free_kb, uint32_t& total_kb);
// Available memory in kB (line 3 of /proc/meminfo, as the HLS playlists
// check it); false when it cannot be read.
bool read_available_memory_kb(uint32_t& kb);

// Received and sent bytes of an interface from /proc/net/dev, in KiB; 0 when
// the interface is not listed.
void iface_byte_counter(const std::string& name, uint64_t& received_kib, uint64_t& sent_kib);

// The modem's traffic: the timer samples usb0 every ten seconds and the
// status document shows that sample (0 before the first one), so serving the
// document reads nothing.
void sample_modem_traffic();
void modem_traffic(uint64_t& received_kib, uint64_t& sent_kib);

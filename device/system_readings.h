// CPU use and other vital values for the status document.
#pragma once
#include <cstdint>

// CPU use in percent since the previous call (the first call only records
// the counters and returns 0).
int update_cpu_usage();
int cpu_usage();

// SoC temperatures in degrees Celsius; 0 when unreadable.
int ps_temperature_raw();
int remote_temperature_raw();
int pl_temperature_raw();
// Free (available) and total memory in KiB; both keep their values when
// /proc/meminfo cannot be read.
void read_meminfo(uint32_t& free_kb, uint32_t& total_kb);
// Bytes received and sent by the interface, in KiB.
void iface_byte_counter(const char* interface_name, uint32_t& received_kb, uint32_t& sent_kb);

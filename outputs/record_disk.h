#pragma once
#include <cstdint>

int init_record_disk();

// Total and free space of the recording disk in MiB as last measured; 0 when
// it could not be measured.
uint32_t disk_total_mb();
uint32_t disk_free_mb();

// CPU use and other vital values for the status document.
#pragma once

// CPU use in percent since the previous call (the first call only records
// the counters and returns 0).
int update_cpu_usage();
int cpu_usage();

// Core services that are not built yet.
#include "core/placeholder.h"
#include "core/runtime_stats.h"
#include "core/timer_monitor.h"

void stats_reset() { placeholder("stats_reset"); }
void start_timer_monitor() { placeholder("start_timer_monitor"); }

/*
 * Holds the process-wide state behind the simulated library: a pixel-rate budget, one-shot faults,
 * live counts and the default stream layout. Controls set or read it through the outer functions,
 * while the functions in detail reserve rate, keep the counts and consume the faults. The budget
 * and the rate in use share one mutex because they are compared together; the other values are
 * independent atomics.
 */
#include "platform/vcu/vcu_sim_control.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/vcu/al_allocator.h"
#include "platform/vcu/vcu_internal.h"

namespace vcu_sim {
namespace {

std::mutex g_lock;
uint64_t g_budget = AL_DEFAULT_PIXEL_RATE_BUDGET;
uint64_t g_in_use = 0;
std::atomic<int> g_channels{0};
std::atomic<bool> g_fail_alloc{false};
std::atomic<bool> g_fail_sched{false};
std::atomic<AL_ERR> g_create_status{AL_SUCCESS};
std::atomic<int> g_allocations{0};

// Unset or empty gives the fallback; only the exact text "0" turns the flag off, so "false" counts
// as on.
bool env_flag(const char* name, bool fallback) {
    const char* v = getenv(name);
    if (!v || !*v) return fallback;
    return strcmp(v, "0") != 0;
}

// The environment is read once, at first use. A setter that comes first triggers that read and
// then overwrites the result.
std::atomic<bool>& wrap_flag() {
    static std::atomic<bool> f{env_flag("ENCODERD_SIM_VCU_WRAP", true)};
    return f;
}

std::atomic<bool>& filler_flag() {
    static std::atomic<bool> f{env_flag("ENCODERD_SIM_VCU_FILLER", true)};
    return f;
}

}  // namespace

void set_pixel_rate_budget(uint64_t pixels_per_second) {
    std::lock_guard<std::mutex> g(g_lock);
    g_budget = pixels_per_second;
}

uint64_t pixel_rate_budget() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_budget;
}

uint64_t pixel_rate_in_use() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_in_use;
}

int live_channels() { return g_channels.load(); }
void fail_next_allocator() { g_fail_alloc = true; }
void fail_next_scheduler() { g_fail_sched = true; }
void set_next_create_status(AL_ERR status) { g_create_status = status; }
int live_allocations() { return g_allocations.load(); }
void set_default_wrap(bool on) { wrap_flag() = on; }
void set_default_filler(bool on) { filler_flag() = on; }
bool default_wrap() { return wrap_flag().load(); }
bool default_filler() { return filler_flag().load(); }

namespace detail {

bool reserve_pixel_rate(uint64_t rate) {
    std::lock_guard<std::mutex> g(g_lock);
    // Test and addition happen under one lock, so two channels cannot both take the last of the
    // budget. An exact fit is accepted.
    if (g_in_use + rate > g_budget) return false;
    g_in_use += rate;
    return true;
}

void release_pixel_rate(uint64_t rate) {
    std::lock_guard<std::mutex> g(g_lock);
    g_in_use = rate > g_in_use ? 0 : g_in_use - rate;
}

void channel_created() { ++g_channels; }
void channel_destroyed() { --g_channels; }
// exchange reads and clears in one step, so an armed fault is handed out once even with several
// threads.
bool take_allocator_fault() { return g_fail_alloc.exchange(false); }
bool take_scheduler_fault() { return g_fail_sched.exchange(false); }
AL_ERR take_create_status() { return g_create_status.exchange(AL_SUCCESS); }
void allocation_added() { ++g_allocations; }
void allocation_removed() { --g_allocations; }

}  // namespace detail
}  // namespace vcu_sim

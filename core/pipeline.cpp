/*
 * Holds the run flag and two counters that keep a restart request from being lost. A request
 * raises one counter, pipeline_pass_begin copies it, and pipeline_run_begin compares the two. A
 * pass therefore has to call pipeline_pass_begin before it reads its settings.
 */
#include "core/pipeline.h"


namespace {

std::atomic<uint64_t>& restart_generation() {
    static std::atomic<uint64_t> g{0};
    return g;
}

// Generation seen when the current pass began its set-up.
std::atomic<uint64_t>& pass_generation() {
    static std::atomic<uint64_t> g{0};
    return g;
}

}  // namespace

std::atomic<bool>& pipeline_running() {
    static std::atomic<bool> running{false};
    return running;
}

int32_t clock_rate() { return 1000000; }

uint64_t pipeline_restart_generation() { return restart_generation().load(); }

void pipeline_pass_begin() { pass_generation().store(restart_generation().load()); }

void request_pipeline_restart() {
    restart_generation().fetch_add(1);
    pipeline_running().store(false);
}

void pipeline_run_begin() {
    // The flag must be set before the comparison: a request's clear that this store overwrites has
    // already raised the counter, and a later clear stands by itself.
    pipeline_running().store(true);
    if (restart_generation().load() != pass_generation().load()) pipeline_running().store(false);
}

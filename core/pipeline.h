// The run flag of the media pipeline and the operations around it.
#pragma once
#include <atomic>
#include <cstdint>

// True while a pipeline run is wanted; set by run_pipeline, cleared by
// request_pipeline_restart.
std::atomic<bool>& pipeline_running();

// Ends the current run (or the next one, when asked while a pass is being
// set up). Callable from any thread.
void request_pipeline_restart();
// Timestamp unit: every media timestamp is in microseconds.
int32_t clock_rate();

// Restart requests made so far; a pass that starts its run after a request
// arrived during its set-up ends at once, so the request is not lost.
uint64_t pipeline_restart_generation();
// Marks the start of a pass's set-up: requests from here on end its run.
void pipeline_pass_begin();
// Sets the run flag for the pass's run; a request that came while the pass was
// being set up (its settings may not be in this pass) clears it at once, so
// the next pass applies it.
void pipeline_run_begin();

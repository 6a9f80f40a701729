// Drift control of an audio slot: compares the time of the words its
// resampler made since a start point (at the nominal rate) with the media
// clock and steps the resampler's output rate so that a source whose clock
// runs apart from the board's still makes nominal-rate output over time.
#pragma once
#include <cstdint>

#include "media/audio_resampler.h"

// The 40-byte record each slot keeps; zeroed means "not started".
struct audio_drift {
    int64_t start_us;    // clock at the start point
    int64_t last_us;     // clock at the last update
    int64_t samples;     // output words counted since the start point
    int32_t ups;         // corrections upwards (source behind)
    int32_t downs;       // corrections downwards (source ahead)
    int32_t direction;   // the step in force: -1, 0, +1
    int32_t reserved;
};
static_assert(sizeof(audio_drift) == 40, "the drift record is 40 bytes");

// A gap longer than this between two updates restarts the count.
constexpr int64_t audio_drift_gap_us = 1000000 / 3;
// Beyond this difference the output rate is stepped.
constexpr int64_t audio_drift_step_us = 1000000 / 8;
// Within this difference it returns to nominal.
constexpr int64_t audio_drift_settle_us = 1000000 / 200;

// Counts `samples` output words made at clock `now_us` and steps
// `resampler` as needed (prints "## +<ups> -<downs>" when it returns to
// nominal). Nothing calls it in the running system.
void audio_drift_update(audio_drift& drift, audio_resampler& resampler, int samples, int64_t now_us);

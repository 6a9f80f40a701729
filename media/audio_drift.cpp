#include "media/audio_drift.h"

#include <stdio.h>
#include <string.h>

void audio_drift_update(audio_drift& drift, audio_resampler& resampler, int samples, int64_t now_us) {
    const bool started = drift.start_us != 0 || drift.last_us != 0;
    if (!started || now_us - drift.last_us > audio_drift_gap_us || now_us < drift.last_us) {
        // A fresh start point: the count so far says nothing about the rate.
        const int32_t ups = drift.ups, downs = drift.downs;
        memset(&drift, 0, sizeof(drift));
        drift.ups = ups;
        drift.downs = downs;
        drift.start_us = now_us;
        drift.last_us = now_us;
        resampler.step_rate(0);
        return;
    }
    drift.last_us = now_us;
    drift.samples += samples > 0 ? samples : 0;
    const int64_t sample_us = drift.samples * 1000000 / static_cast<int64_t>(resampler.nominal_rate);
    // Positive: the source delivered more than the clock says (runs ahead).
    const int64_t ahead = sample_us - (now_us - drift.start_us);
    if (ahead > audio_drift_step_us && drift.direction >= 0) {
        // A fast source: fewer output words per input word.
        drift.direction = -1;
        ++drift.downs;
        resampler.step_rate(-1);
    } else if (ahead < -audio_drift_step_us && drift.direction <= 0) {
        drift.direction = 1;
        ++drift.ups;
        resampler.step_rate(1);
    } else if (drift.direction != 0 && ahead < audio_drift_settle_us && ahead > -audio_drift_settle_us) {
        drift.direction = 0;
        resampler.step_rate(0);
        printf("## +%d -%d\n", drift.ups, drift.downs);
    }
}

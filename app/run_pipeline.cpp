/*
 * Marks the run as begun before audio capture and the encoders start.
 */
#include "app/run_pipeline.h"

#include "core/pipeline.h"
#include "media/audio_capture.h"
#include "media/encode_pipeline.h"

void run_pipeline() {
    pipeline_run_begin();
    start_dma_audio_obtainer();
    run_encode_pipeline(&pipeline_running());
}

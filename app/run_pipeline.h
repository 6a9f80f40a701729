// One run of the media pipeline on the main thread.
#pragma once

// Sets the run flag, starts the audio capture thread (first pass only) and
// runs the encode pipeline; returns after a restart was requested and the
// encoders stopped.
void run_pipeline();

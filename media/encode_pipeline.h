#pragma once
#include <atomic>

// Sets up the input routing, runs both encode workers and the frame
// dispatcher on the calling thread until `running` reads false, then stops
// the workers. The caller sets the flag (run_pipeline).
void run_encode_pipeline(std::atomic<bool>* running);

// Capture node, OSD plane and frame-rate converter of a stream: the stream
// index, except that streams 0 and 1 swap when stream 0 takes SDI and stream
// 1 takes HDMI.
int physical_input_index(int stream);

#pragma once
#include <atomic>

// Sets up the input routing, runs both encode workers and the frame
// dispatcher on the calling thread until `running` reads false, then stops
// the workers.
void run_encode_pipeline(std::atomic<bool>* running);

#pragma once
#include <cstdint>

// The media clock in microseconds.
int64_t audio_clock_us();

// Controls of the PC stand-in of the VCU library, for tests and the simulated
// appliance: faults to inject, the pixel-rate budget, and what the stand-in
// has done. Nothing here exists on the appliance.
#pragma once
#include <cstdint>

#include "platform/vcu/al_types.h"

namespace vcu_sim {

// Pixel-rate budget shared by all channels (default AL_DEFAULT_PIXEL_RATE_BUDGET).
void set_pixel_rate_budget(uint64_t pixels_per_second);
uint64_t pixel_rate_budget();
// Pixel rate taken by the channels that exist now.
uint64_t pixel_rate_in_use();
// Number of encoder channels that exist now.
int live_channels();

// The next creation of an allocator / scheduler fails (once each).
void fail_next_allocator();
void fail_next_scheduler();
// The next AL_Encoder_Create returns this status (an error status leaves no
// encoder; a warning creates it and returns the warning). 0 clears.
void set_next_create_status(AL_ERR status);

// Live dmabuf allocations of all allocators (leak checks in tests).
int live_allocations();

// Stream buffer layout of the pictures the encoders write (defaults apply to
// settings made by AL_Settings_SetDefaults from then on; the environment
// variables ENCODERD_SIM_VCU_WRAP and ENCODERD_SIM_VCU_FILLER, "0" or "1",
// give the start values).
void set_default_wrap(bool rotate_start_offset);
void set_default_filler(bool filler_sections);
bool default_wrap();
bool default_filler();

}  // namespace vcu_sim

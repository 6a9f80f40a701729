// Shared state of the stand-in VCU library (not part of the interface).
#pragma once
#include <cstdint>

#include "platform/vcu/al_types.h"

namespace vcu_sim {
namespace detail {

// Takes `rate` pixels per second of the shared budget; false when it does
// not fit.
bool reserve_pixel_rate(uint64_t rate);
void release_pixel_rate(uint64_t rate);
void channel_created();
void channel_destroyed();
bool take_allocator_fault();
bool take_scheduler_fault();
AL_ERR take_create_status();
void allocation_added();
void allocation_removed();

}  // namespace detail
}  // namespace vcu_sim

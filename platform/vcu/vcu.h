// The VCU control software interface as the program uses it: allocator and
// scheduler, settings, picture formats, buffers and pools, encoder channel.
#pragma once
#include "platform/vcu/al_allocator.h"
#include "platform/vcu/al_buffer.h"
#include "platform/vcu/al_encoder.h"
#include "platform/vcu/al_pixmap.h"
#include "platform/vcu/al_settings.h"
#include "platform/vcu/al_types.h"
#include "platform/vcu/buf_pool.h"

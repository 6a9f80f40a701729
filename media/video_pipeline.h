// Set-up of the two video capture chains before capture: pad formats,
// frame-rate converters, picture adjustments, the SDI link and the input
// switch.
#pragma once
#include <cstdint>

#include "core/config_records.h"

// Sets chain 0 or 1 up for a capture run of `stream` from the capture format
// of its input.
void configure_video_pipeline(int chain, const capture_config& capture, const stream_config& stream);
// Links the SDI receiver and sets the input switch for both streams; the
// result of writing the switch.
int link_sdi_pipeline(const stream_config& stream0, const stream_config& stream1);
// The media-bus format name "media-ctl" takes for a picture FourCC.
const char* media_bus_code_name(uint32_t fourcc);

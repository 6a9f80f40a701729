// The media-bus format names "media-ctl" takes for picture FourCCs.
#pragma once
#include <cstdint>

// "UYVY10_1X20" for any FourCC it does not know.
const char* media_bus_code_name(uint32_t fourcc);

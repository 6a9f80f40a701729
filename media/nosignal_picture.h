// The still picture a stream encodes while its input has no signal.
#pragma once
#include <string>

#include "core/config_records.h"

// Writes the raw picture file of capture device `device` in the stream's
// encoder format and size.
void make_nosignal_file(const std::string& device, const stream_config& stream);

// The multiplexer an output slot opens for its configuration.
#pragma once
#include <memory>

#include "outputs/i_muxer.h"

// FFmpeg's FLV muxer takes no H.265: FLV and RTMP outputs of an H.265
// stream with video get the Enhanced FLV writer; everything else
// ffmpeg_muxer.
std::unique_ptr<i_muxer> make_output_muxer(const muxer_config& config);

// Set-up of the two video capture chains before capture: pad formats,
// frame-rate converters, picture adjustments, the SDI link and the input
// switch.
//
//   chain 0: /dev/media0, "a0040000.v_proc_ss" -> "a0000000.v_proc_ss", /dev/video0, /dev/fps0
//   chain 1: /dev/media1, "a0080000.v_proc_ss" -> "a0010000.v_proc_ss", /dev/video1, /dev/fps1
//
// The SDI receiver sits on /dev/media1 ahead of chain 1's first stage.
#pragma once
#include <cstdint>
#include <string>

#include "core/config_records.h"

// Sets chain 0 or 1 up for a capture run of `stream` from the capture format
// of its input (any other chain: nothing). Serialized process-wide: the two
// encode workers start their runs together.
void configure_video_pipeline(int chain, const capture_config& capture, const stream_config& stream);
// Links the SDI receiver (when a stream takes SDI) and sets the input switch
// for both streams; the result of write_input_switch.
int link_sdi_pipeline(const stream_config& stream0, const stream_config& stream1);
// Tells the FPGA which input feeds the chains from the streams' `venc_input`:
// writes 0 (both HDMI), 1 (both SDI) or 3 (mixed) to "/dev/switch". 0, or -1
// when the device cannot be opened.
int write_input_switch(uint32_t input0, uint32_t input1);
// Writes input rate, output rate and lines to "/dev/fps<chain>". 0, or -1
// when the device cannot be opened.
int write_fps_converter(int chain, int input_rate, int output_rate, int lines);
// Sets one pad's format ("media-ctl --set-v4l2").
void set_pad_format(int media, int pad, const char* entity, uint32_t width, uint32_t height, uint32_t fourcc);
// Enables (1) or disables (0) the link from pad 0 of `source` to pad 0 of
// `sink` ("media-ctl -l").
void link_media_pads(int media, const char* source, const char* sink, int enable);
// The SDI receiver's link into chain 1's first stage, on or off.
void set_sdi_link(int enable);
// The SDI receiver's sub-device node; empty while "media-ctl" names none.
std::string sdi_rx_subdev_path();

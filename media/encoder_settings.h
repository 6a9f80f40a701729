// A stream's video settings as VCU encoder settings, their checks, and the
// texts around the encoder (status codes, the profile line of the status
// document).
#pragma once
#include <string>

#include "core/config_records.h"
#include "platform/vcu/vcu.h"

constexpr uint32_t video_codec_h264 = 96;
constexpr uint32_t video_codec_h265 = 265;
constexpr uint32_t video_codec_jpeg = 1002;

// Channel 0 of `settings` from the stream's settings (venc_* fields, the
// system-wide QP window for CBR, pc_tv and color_gamut).
void build_encoder_settings(AL_TEncSettings& settings, const stream_config& video);
// The picture format the encoder and the capture chain use: venc_fourcc when
// the stream's codec can code it (JPEG: NV12 alone), otherwise NV12 (4:2:0 8-bit), with a
// printed line when `report` is set (a value stored before it was checked
// must not stop encoding for good).
uint32_t encoder_fourcc(const stream_config& video, bool report = false);
// Picture format, source bit depth and profile by codec and venc_fourcc; a
// JPEG stream gets the library's JPEG profile whatever venc_profile holds.
void set_chroma_from_fourcc(AL_TEncSettings& settings, const stream_config& video);
// The library's checks (they may adjust the settings) and the FourCC the
// settings take must be venc_fourcc: 0, or -1 after a message.
int check_encoder_settings(AL_TEncSettings& settings, const stream_config& video);

// The message of a VCU status code.
const char* encoder_status_text(AL_ERR code);
// "H.265/<profile name> Profile 4:2:0 8bit" and the like.
std::string profile_description(const stream_config& video);

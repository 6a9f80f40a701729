// Routing of the encoded frames to their consumers: the muxer manager and
// the private stream. Every function calls its consumers in a fixed order,
// synchronously, and copies nothing (the consumers copy what they keep).
// What the multiplexers make of them goes on through muxed_fanout.h.
#pragma once
#include <cstdint>

// Encoded frames.
int fanout_video_frame(int stream, int codec, const uint8_t* bytes, int length, int kind, int64_t pts);
void fanout_aac_frame(int stream, const uint8_t* bytes, int length, int64_t pts);
void fanout_mp3_frame(int stream, const uint8_t* bytes, int length, int64_t pts);
void fanout_mp2_frame(int stream, const uint8_t* bytes, int length, int64_t pts);
void fanout_ac3_frame(int stream, const uint8_t* bytes, int length, int64_t pts);
void fanout_opus_frame(int stream, const uint8_t* bytes, int length, int64_t pts);
void fanout_g711_frame(int stream, const uint8_t* bytes, int length, int64_t pts, int sample_rate);

// Called before each video picture of stream 0 goes to the muxers (the
// program redraws the OSD's static areas and clock there); none by default.
using picture_hook = void (*)();
void set_main_picture_hook(picture_hook hook);

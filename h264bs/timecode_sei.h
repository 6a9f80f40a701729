// Time codes for encoded pictures: a per-channel SEI NAL unit with a clock
// timestamp (H.264 picture timing, H.265 time code) put in front of each
// picture of an Annex B stream with 4-byte start codes, its time set at key
// pictures and its picture counter counting since, and the H.264 SPS of key
// pictures rewritten to announce picture timing.
#pragma once
#include <time.h>

#include <cstdint>

#include "core/buffer.h"

// Stamps one picture (codec 96 H.264 or 265 H.265; key 0 other picture,
// 1 key picture). The SPS of an H.264 key picture is rewritten in `frame`.
// 0 when `out` holds the stamped picture, -1 otherwise.
int insert_timecode_sei(int channel, int codec, int key, uint8_t* frame, int32_t length, tuft::buffer* out);
// The first NAL unit of `type` at or after *position (4-byte start codes
// only): its type, with *position and *nal_length set; -1 when none.
int find_nal_of_type(int codec, const uint8_t* bytes, int32_t length, int type, int32_t* position,
                     int32_t* nal_length);
// Sets pic_struct_present_flag in an H.264 SPS NAL unit (start code first)
// in place when the rewritten unit keeps its length: 0, else -1 with one
// printed line and the bytes unchanged.
int rewrite_sps(uint8_t* nal, int32_t length);
// rewrite_sps for codec 96; -1 in every case.
int patch_sps(int codec, uint8_t* nal, int32_t length);

// The clock of the time fields (null: the current time).
using timecode_clock = time_t (*)();
void set_timecode_clock(timecode_clock clock);

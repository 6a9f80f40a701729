// Turns an encoder channel's stream buffer (sections in a ring, filler
// payloads left to the reader) into one contiguous Annex-B access unit on the
// frame queue; a key picture is preceded by a copy of its parameter sets.
#pragma once
#include <cstdint>

#include "core/buffer.h"
#include "media/frame_queue.h"
#include "platform/vcu/vcu.h"

// Frame kinds of a video frame.
constexpr int32_t frame_key_picture = 0;
constexpr int32_t frame_key_idr = 1;
constexpr int32_t frame_key_parameter_sets = 2;

// Queues the picture in `stream_buffer` (nothing without one). picture_type
// is the encoder's slice type (-1 when the buffer carries none); a picture
// whose sections do not fit its buffer is dropped with a message.
// captured_us: when its source picture was captured (CLOCK_MONOTONIC
// microseconds; 0 when not known), see frame_queue::push_video_frame.
void queue_encoded_stream(int stream, int codec, int picture_type, AL_TBuffer* stream_buffer,
                          frame_queue& queue = frame_queue::instance(), int64_t captured_us = 0);

// Appends section `index` of the stream buffer to `frame`, joining a section
// that wraps past the end of the buffer with its continuation at the start.
// False when the section lies outside the buffer or the bytes cannot be had.
bool append_stream_section(const uint8_t* data, uint32_t size, const AL_TStreamSection& section,
                           tuft::buffer& frame);

// Writes the 0xFF payload of a filler-data section in place: from its first
// 0xFF up to its trailing 0x80. False when the section is shorter than 5
// bytes, lies outside the buffer or does not end in 0x80.
bool fill_section_filler_data(uint8_t* data, uint32_t size, const AL_TStreamSection& section);

// Queues the parameter-set frame (kind 2) of a key picture: the bytes from the
// last SPS (H.265: VPS) up to the IDR slice (H.265: IDR_N_LP). Nothing for
// another codec, or without such a start and end.
void extract_parameter_sets(const uint8_t* data, uint32_t size, int codec, int stream,
                            frame_queue& queue = frame_queue::instance());

// Position of the first start code (00 00 01, or more zeros before the 01;
// a four-byte code is returned from its first zero) and the NAL unit type of
// the byte after it; -1 when the bytes end first.
int find_h264_start_code(const uint8_t* data, uint32_t size, int* nal_type);
int find_h265_start_code(const uint8_t* data, uint32_t size, int* nal_type);

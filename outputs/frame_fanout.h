// Routing between the producers of encoded data and their consumers. Every
// function calls its consumers in a fixed order, synchronously, and copies
// nothing (the consumers copy what they keep).
#pragma once
#include <cstdint>

#include "core/buffer.h"

// Encoded frames.
int fanout_video_frame(int stream, int codec, const uint8_t* bytes, int length, int kind, int64_t pts);
void fanout_aac_frame(int stream, const uint8_t* bytes, int length, int64_t pts);
void fanout_mp3_frame(int stream, const uint8_t* bytes, int length, int64_t pts);
void fanout_mp2_frame(int stream, const uint8_t* bytes, int length, int64_t pts);
void fanout_ac3_frame(int stream, const uint8_t* bytes, int length, int64_t pts);
void fanout_opus_frame(int stream, const uint8_t* bytes, int length, int64_t pts);
void fanout_g711_frame(int stream, const uint8_t* bytes, int length, int64_t pts, int sample_rate);

// Bytes the multiplexers and stream buffers produce.
// A block of the transport-stream output; no bytes is a recording file cut.
void ts_fanout(int stream, const uint8_t* bytes, int length);
void rtp_ts_fanout(int stream, const uint8_t* packet, int length);
void flv_fanout(int stream, const uint8_t* bytes, int length, int kind);
void ts_segment_fanout(int stream, const tuft::shared_buffer& segment);
void fmp4_fanout(int stream, const uint8_t* bytes, int length, int kind);
void private_udp_fanout(int stream, const uint8_t* datagram, int length);

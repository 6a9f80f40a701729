// Write callbacks of the custom-I/O outputs: the opaque value is the stream
// index; each call hands on the bytes the multiplexer produced.
#pragma once
#include <cstdint>

// Stream index as the opaque value of an I/O context, and back.
inline void* stream_opaque(int stream) { return reinterpret_cast<void*>(static_cast<intptr_t>(stream)); }
inline int opaque_stream(void* opaque) { return static_cast<int>(reinterpret_cast<intptr_t>(opaque)); }

// Transport stream (output 0) to ts_fanout; no bytes is a recording file cut.
int ts_output_write(void* opaque, uint8_t* bytes, int length);
// One RTP or RTCP packet each.
int rtp_video_write(void* opaque, uint8_t* bytes, int length);
int rtp_audio_write(void* opaque, uint8_t* bytes, int length);
int rtp_ts_write(void* opaque, uint8_t* bytes, int length);

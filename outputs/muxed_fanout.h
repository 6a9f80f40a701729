// Routing of the bytes the multiplexers and stream buffers produce to their
// consumers: the HTTP streams, the recorder and the muxer manager's senders.
// Every function calls its consumers in a fixed order, synchronously, and
// copies nothing (the consumers copy what they keep).
#pragma once
#include <cstdint>

#include "core/buffer.h"

// A block of the transport-stream output; no bytes is a recording file cut.
void ts_fanout(int stream, const uint8_t* bytes, int length);
void rtp_ts_fanout(int stream, const uint8_t* packet, int length);
void flv_fanout(int stream, const uint8_t* bytes, int length, int kind);
void ts_segment_fanout(int stream, const tuft::shared_buffer& segment);
void fmp4_fanout(int stream, const uint8_t* bytes, int length, int kind);
void private_udp_fanout(int stream, const uint8_t* datagram, int length);

// The senders of the muxer manager, which owns the multiplexers that call
// in here: its file sets them as the program starts. A null one is skipped.
struct muxed_senders {
    using block_sender = void (*)(int stream, const uint8_t* bytes, int length);
    using segment_sender = void (*)(int stream, const tuft::shared_buffer& segment);
    block_sender ts = nullptr;           // UDP and SRT: each transport-stream block
    block_sender rtp_ts = nullptr;       // UDP and RTSP: each RTP packet of the transport stream
    segment_sender hls_segment = nullptr;  // HLS publishing: each finished segment
    block_sender private_udp = nullptr;  // UDP: each datagram of the private stream
};
void set_muxed_senders(const muxed_senders& senders);

// The private framed stream: every encoded frame behind a 16-byte header, to
// HTTP clients and, when chosen, in UDP chunks.
#pragma once
#include <cstdint>
#include <functional>

#include "core/buffer.h"

struct stream_config;

// Packet header; on the wire little-endian, 16 bytes.
struct private_header {
    uint32_t size = 0;  // whole packet (or chunk) with its header
    uint8_t version = 1;
    uint8_t type = 0;     // 100 H.264, 101 H.265, 110 G.711, 111 AAC, 112 MP2, 113 MP3, 114 AC3, 115 Opus
    uint8_t channel = 0;  // stream index
    uint8_t flags = 0;    // video: frame kind; G.711: sample rate / 1000
    uint64_t timestamp = 0;
};
constexpr int private_header_size = 16;
constexpr int private_chunk_header_size = 24;  // packet header, chunk count, chunk index

void private_header_write(const private_header& h, uint8_t* out);
private_header private_header_read(const uint8_t* in);

void send_private_video(int stream, int codec, const uint8_t* bytes, int length, int kind, int64_t pts);
// `type`: 110 G.711, 111 AAC, 112 MP2, 113 MP3, 114 AC3, 115 Opus.
void send_private_audio(int stream, const uint8_t* bytes, int length, int64_t pts, int type, int sample_rate);
// One frame: to the HTTP clients as one packet and, when the stream's UDP
// output carries the private stream, in chunks. `header.timestamp` is the
// pts in microseconds; the packet carries it × 10 / 9.
int send_private_packet(const stream_config& settings, private_header header, const uint8_t* bytes, int length);
// Cuts a frame into UDP chunks of at most `payload` bytes (0 counts as the
// default 1400), each built in `buffer` behind its 24-byte header and handed
// to `out`; false when the buffer cannot grow. A frame of 0 bytes yields no
// chunk.
bool private_chunks(private_header header, const uint8_t* bytes, uint64_t length, uint64_t payload,
                    tuft::buffer& buffer, const std::function<void(const uint8_t*, int)>& out);

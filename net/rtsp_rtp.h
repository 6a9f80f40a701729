// Looking into the RTP and RTCP packets that the stream outputs hand to the
// RTSP server.
#pragma once
#include <cstdint>

// RTCP when the second byte is 192..195 or 200..210.
bool rtsp_is_rtcp(const uint8_t* packet, int length);
// Finds the payload of an RTP packet (after CSRCs and header extension,
// before padding). False for a packet too short for its own header.
bool rtp_payload_range(const uint8_t* packet, int length, int& begin, int& end);
// Whether a client that waits for a key picture may start with this RTP
// packet of a video stream of `codec` (96 H.264, 265 H.265): it carries a
// parameter set (H.264 SPS; H.265 VPS or SPS) or starts an IDR picture (a
// single NAL unit, an entry of an aggregation packet, or the first fragment).
// Any packet qualifies for other codecs.
bool rtp_starts_key_picture(int codec, const uint8_t* packet, int length);

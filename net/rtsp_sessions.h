#pragma once
#include <cstdint>

// One RTP or RTCP packet of a stream's track (1 video, 0 audio) to every
// RTSP client that set the track up.
void rtsp_send_packet(int stream, int track, const uint8_t* packet, int length);

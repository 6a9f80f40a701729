// Media lines of the RTP outputs, per stream, and the RTSP session
// description built from them.
#pragma once
#include <string>

// Keeps the media lines of one RTP output: the fixed MP2T line for the
// transport-stream output, else the filtered SDP as the video or audio entry.
void store_sdp(int stream, bool is_video, bool is_transport_stream, const char* sdp, int length);
// Appends the m=video, m=audio, a=rtpmap: and a=fmtp: lines of `sdp` to `out`.
void filter_sdp_media(const std::string& sdp, std::string& out);
// Empties the video and audio entries; the transport-stream ones stay.
void reset_sdp_table();
// 0 or 1 for the stream whose rtsp_uri equals `path`, else -1.
int match_stream_name(const std::string& path);
// The DESCRIBE body of a stream.
std::string build_rtsp_sdp(int stream);

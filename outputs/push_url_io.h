// What the push outputs may write to, and the RTMP connection they write
// through (FFmpeg's rtmp, rtmps and rtmpt protocols).
#pragma once
#include <string>

struct AVIOContext;

// Push URLs may only name the protocols of their output, so no setting can
// make the program write a local file or run a pipe.
bool push_url_allowed(int output_type, const std::string& url);

// Connects to an RTMP push URL for writing; FFmpeg's result (< 0 failed).
int open_rtmp_io(const std::string& url, AVIOContext** io);

// The outputs of both streams.
#pragma once

void start_all_muxers();
void stop_all_muxers();

class muxer_manager {
public:
    // Non-zero while the RTMP push of the stream is connected.
    static int rtmp_status(int stream);
};

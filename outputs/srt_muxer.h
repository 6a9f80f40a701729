// SRT listener or caller sending one stream's transport-stream bytes.
#pragma once
#include <cstdint>

class srt_muxer {
public:
    // 0 on success, -1 on failure.
    int open(bool listen, int stream, const char* url, int port);
    // 0, -1 (send failed) or -2 (nothing to send to).
    int send(const uint8_t* bytes, int length);
    void close();
    int last_error() const;
};

// Paced UDP output of one stream (transport stream, RTP or private chunks).
#pragma once
#include <cstdint>

class udp_sender {
public:
    // Local name (none: any) and port; false when no socket could be made.
    bool open(const char* local_host, int local_port);
    void set_rate(int bits_per_second);
    void start(const char* destination, int port, int ttl);
    void push(const uint8_t* bytes, int length);
    void stop();
};

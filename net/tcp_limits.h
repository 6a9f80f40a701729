// How long and how many connections one TCP server keeps, so that idle or
// slow clients cannot hold every slot. Media clients being served (an HTTP
// stream viewer, an RTSP session that plays) are exempt from the time limits.
#pragma once
#include <cstddef>
#include <cstdint>

struct tcp_limits {
    // A request head must be complete this long after the accept (the first
    // request) or after its first byte (later requests); negative: no limit.
    int64_t head_ms = 15000;
    // A connection with nothing received, sent or queued for this long is
    // closed; negative: no limit.
    int64_t idle_ms = 60000;
    // Connections from one peer address beyond this many are closed at once.
    size_t per_address = 64;
    // Connections beyond this many are closed at once.
    size_t total = 512;
};

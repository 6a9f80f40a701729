// The user of a TCP server: receives the connection events, one at a time,
// on the server's event thread.
#pragma once
#include <cstdint>

#include "core/buffer.h"

class tcp_handle {
public:
    virtual ~tcp_handle() = default;
    virtual void on_tcp_accept(uint32_t conn_id, int local_port) = 0;
    virtual void on_tcp_close(uint32_t conn_id) = 0;
    // The event's byte buffer holds exactly the received bytes.
    virtual void on_tcp_data(uint32_t conn_id, tuft::shared_buffer& event) = 0;
};

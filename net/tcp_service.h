// The TCP server interfaces and the layout of events and messages.
#pragma once
#include <cstdint>
#include <set>

#include "core/buffer.h"

class tcp_handle;

// Fields of a shared_buffer in the TCP role, counted from 0.
enum tcp_field {
    tcp_field_event_type = 1,    // event: tcp_event_*
    tcp_field_close_after = 4,   // message: close when idle after it was sent
    tcp_field_behind_mark = 7,   // message: tcp_behind_*
    tcp_field_peer_ip = 8,       // event: peer IPv4, host order
    tcp_field_local_ip = 9,      // event: local IPv4, host order
    tcp_field_conn_id = 10,      // event: connection id
};

enum tcp_event_type {
    tcp_event_accept_first = 0,
    tcp_event_accept_second = 1,
    tcp_event_closed = 2,
    tcp_event_data = 3,
};

// What to do with a message for a connection that is behind (more than
// tcp_behind_limit bytes queued). Media that cannot lose pieces without
// corrupting the stream for the client (FLV, fMP4) uses "disconnect".
enum tcp_behind_mark {
    tcp_behind_keep = 0,
    tcp_behind_drop = 1,
    tcp_behind_disconnect = 2,
};
constexpr int32_t tcp_behind_limit = 0x300000;

// Close-after-send mark of a message.
enum tcp_close_after {
    tcp_close_when_idle = 1,  // the connection may end once it has been idle a while
    tcp_close_at_once = 2,    // the connection ends as soon as the message is written
};

inline int32_t& tcp_word(tuft::shared_buffer& b, int field) { return b.word(field + 1); }
inline int32_t tcp_word(const tuft::shared_buffer& b, int field) { return b.word(field + 1); }

// A value with a new, empty byte buffer and all fields 0.
tuft::shared_buffer new_shared_buffer();

// Gathers up to four pieces (null pointers are skipped) into one message.
tuft::shared_buffer gather_message(const void* p1, uint32_t l1, const void* p2, uint32_t l2,
                                   const void* p3, uint32_t l3, const void* p4, uint32_t l4);

class tcp_service {
public:
    virtual ~tcp_service() = default;
    virtual void set_handle(tcp_handle* handle) = 0;
    virtual bool start(int port, int port2) = 0;
    virtual void stop() = 0;
    virtual void send_buffer(uint32_t conn_id, const tuft::shared_buffer& message) = 0;
    virtual void send_to_set(const std::set<uint32_t>& ids, const void* p1, uint32_t l1,
                             const void* p2, uint32_t l2, const void* p3, uint32_t l3,
                             const void* p4, uint32_t l4, int behind_mark) = 0;
    virtual void send(uint32_t conn_id, const void* p1, uint32_t l1, const void* p2 = nullptr,
                      uint32_t l2 = 0, const void* p3 = nullptr, uint32_t l3 = 0,
                      const void* p4 = nullptr, uint32_t l4 = 0) = 0;
    virtual void send_close(uint32_t conn_id, const void* p1, uint32_t l1,
                            const void* p2 = nullptr, uint32_t l2 = 0, const void* p3 = nullptr,
                            uint32_t l3 = 0, const void* p4 = nullptr, uint32_t l4 = 0) = 0;
    virtual void close(uint32_t conn_id) = 0;
    virtual void close_all() = 0;
    virtual void on_closed(uint32_t conn_id) = 0;
    virtual void post_event(uint32_t conn_id, tuft::shared_buffer& event) = 0;

    // The connection's time limits (see tcp_limits), told by the protocol:
    // bytes of a request head are waiting (the head limit runs; an earlier
    // deadline is kept, never extended), the head is complete (the head limit
    // stops), or the connection is, or is no longer, a media client being
    // served (neither limit applies to it meanwhile).
    virtual void head_started(uint32_t conn_id) { (void)conn_id; }
    virtual void head_complete(uint32_t conn_id) { (void)conn_id; }
    virtual void set_media_client(uint32_t conn_id, bool on) {
        (void)conn_id;
        (void)on;
    }
};

// The face a connection thread holds of its service.
class notify_service {
public:
    virtual ~notify_service() = default;
    virtual void on_closed(uint32_t conn_id) = 0;
    virtual void post_event(uint32_t conn_id, tuft::shared_buffer& event) = 0;
};

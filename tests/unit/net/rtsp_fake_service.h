// A TCP service that records what the RTSP handlers queue and close, so
// replies can be compared byte for byte without sockets.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "net/tcp_service.h"

// Queued bytes take one path into sent: send_to_set calls send for each id, send gathers its four
// parts into one message, and send_buffer appends that. Overrides with an empty body drop what
// they are given.
class rtsp_fake_service : public tcp_service {
public:
    std::map<uint32_t, std::string> sent;  // all bytes queued per connection
    std::set<uint32_t> closed;

    std::string take(uint32_t id) {
        // Indexing the map creates an empty entry for an unknown id, so a connection with nothing
        // queued yields an empty string. A second take in a row does too.
        std::string s = sent[id];
        sent[id].clear();
        return s;
    }

    void set_handle(tcp_handle*) override {}
    bool start(int, int) override { return true; }
    void stop() override {}
    void send_buffer(uint32_t id, const tuft::shared_buffer& m) override {
        sent[id].append(reinterpret_cast<const char*>(m.data()), m.size());
    }
    void send_to_set(const std::set<uint32_t>& ids, const void* p1, uint32_t l1, const void* p2,
                     uint32_t l2, const void* p3, uint32_t l3, const void* p4, uint32_t l4,
                     int) override {
        for (uint32_t id : ids) send(id, p1, l1, p2, l2, p3, l3, p4, l4);
    }
    void send(uint32_t id, const void* p1, uint32_t l1, const void* p2, uint32_t l2,
              const void* p3, uint32_t l3, const void* p4, uint32_t l4) override {
        send_buffer(id, gather_message(p1, l1, p2, l2, p3, l3, p4, l4));
    }
    // Only queues the bytes: the id does not enter closed, which close alone fills.
    void send_close(uint32_t id, const void* p1, uint32_t l1, const void* p2, uint32_t l2,
                    const void* p3, uint32_t l3, const void* p4, uint32_t l4) override {
        send(id, p1, l1, p2, l2, p3, l3, p4, l4);
    }
    // A set keeps one entry per id, so closing twice looks the same as closing once.
    void close(uint32_t id) override { closed.insert(id); }
    void close_all() override {}
    void on_closed(uint32_t) override {}
    void post_event(uint32_t, tuft::shared_buffer&) override {}
};

// A data event as the TCP service posts it.
inline tuft::shared_buffer rtsp_event(const std::string& bytes, uint32_t peer_ip = 0x7F000001) {
    tuft::shared_buffer e;
    e.assign(bytes.data(), bytes.size());
    tcp_word(e, tcp_field_peer_ip) = static_cast<int32_t>(peer_ip);
    return e;
}

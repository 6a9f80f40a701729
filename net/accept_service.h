// One TCP server on one or two ports: accept threads, the connection table,
// the event queue and the event thread that hands every event, one at a time,
// to the server's tcp_handle.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "net/buffer_tcp.h"
#include "net/media_sender.h"
#include "net/tcp_limits.h"
#include "net/tcp_service.h"
#include "net/tcp_thread.h"

class accept_service : public tcp_service, public notify_service {
public:
    accept_service();
    ~accept_service() override;

    void set_handle(tcp_handle* handle) override;
    bool start(int port, int port2) override;
    void stop() override;
    void send_buffer(uint32_t conn_id, const tuft::shared_buffer& message) override;
    void send_to_set(const std::set<uint32_t>& ids, const void* p1, uint32_t l1, const void* p2,
                     uint32_t l2, const void* p3, uint32_t l3, const void* p4, uint32_t l4,
                     int behind_mark) override;
    void send(uint32_t conn_id, const void* p1, uint32_t l1, const void* p2 = nullptr,
              uint32_t l2 = 0, const void* p3 = nullptr, uint32_t l3 = 0,
              const void* p4 = nullptr, uint32_t l4 = 0) override;
    void send_close(uint32_t conn_id, const void* p1, uint32_t l1, const void* p2 = nullptr,
                    uint32_t l2 = 0, const void* p3 = nullptr, uint32_t l3 = 0,
                    const void* p4 = nullptr, uint32_t l4 = 0) override;
    void close(uint32_t conn_id) override;
    void close_all() override;
    void on_closed(uint32_t conn_id) override;
    void post_event(uint32_t conn_id, tuft::shared_buffer& event) override;
    void head_started(uint32_t conn_id) override;
    void head_complete(uint32_t conn_id) override;
    void set_media_client(uint32_t conn_id, bool on) override;

    // As send_buffer, for a block of a media stream: it may wait for the
    // media sender's next tick (at most media_sender::longest_period_ms) instead of
    // waking the connection's thread by itself.
    void send_media(uint32_t conn_id, const tuft::shared_buffer& message);

    // Sends the bytes and ends the connection once they are written.
    void send_final(uint32_t conn_id, const void* bytes, uint32_t length);

    // Connections beyond this many are accepted and closed at once.
    void set_max_connections(size_t n);
    // The limits for connections accepted from now on.
    void set_limits(const tcp_limits& limits);
    tcp_limits limits();
    // The port actually listened on (differs from the one given for port 0).
    int bound_port(int which) const;
    size_t connection_count();
    // Where the streams' blocks wait for their readers.
    media_feeds& feeds() { return media_sender_.feeds(); }
    // Queue state of a connection: messages and bytes queued for sending and
    // received bytes not yet handled; false for unknown ids.
    bool queue_state(uint32_t conn_id, size_t& messages, int32_t& bytes, int64_t& unhandled);

private:
    bool open_listener(int which, int port);
    void accept_loop(int which);
    void mt2st();
    void add_connection(uint32_t conn_id, int socket, uint32_t peer_ip,
                        const tuft::shared_buffer& accept_event);
    // Whether a connection from this peer may be taken (total and per-address caps).
    bool has_room(uint32_t peer_ip);
    shared_buffer_tcp find(uint32_t conn_id);
    void queue_event(const tuft::shared_buffer& event);
    // Queues one message for one connection under the drop rules, counting
    // it; a refused message with the disconnect mark cuts the connection.
    void offer(buffer_tcp& connection, const tuft::shared_buffer& message, bool media,
               uint32_t threshold, uint32_t& sent, uint32_t& dropped);
    // Counts the outcome of an offer; a refused message with the disconnect
    // mark cuts the connection.
    void tally(buffer_tcp& connection, buffer_tcp::offer_result result,
               const tuft::shared_buffer& message, uint32_t& sent, uint32_t& dropped);

    // The connections of an id set, resolved once and reused while neither
    // the set nor the table changes (a media stream pushes every block to
    // the same set).
    struct set_route {
        std::vector<uint32_t> ids;             // the set as given, ascending
        std::vector<shared_buffer_tcp> conns;  // its connections in the table
    };
    std::shared_ptr<const set_route> route_for(const std::set<uint32_t>& ids);
    void forget_routes();

    tcp_handle* handle_ = nullptr;
    std::mutex listen_mutex_;
    int listen_[2];
    int port_[2] = {0, 0};
    std::atomic<int> bound_[2];
    std::unordered_map<uint32_t, shared_buffer_tcp> table_;
    std::recursive_mutex table_mutex_;
    std::atomic<uint64_t> table_generation_{0};  // moved on under table_mutex_
    struct route_slot {
        const void* key = nullptr;  // the set object it was made for
        uint64_t generation = 0;
        std::shared_ptr<const set_route> route;
    };
    std::mutex routes_mutex_;
    route_slot routes_[8];
    size_t next_route_ = 0;
    std::list<shared_buffer_tcp> closed_;
    size_t closed_count_ = 0;
    std::recursive_mutex closed_mutex_;
    std::atomic<bool> running_{false};
    std::shared_ptr<tcp_thread> accept_thread_[2];
    std::shared_ptr<tcp_thread> event_thread_;
    std::deque<tuft::shared_buffer> events_;
    std::mutex event_mutex_;
    std::condition_variable event_cv_;
    std::mutex limits_mutex_;
    tcp_limits limits_;
    std::unordered_map<uint32_t, size_t> per_address_;  // under table_mutex_
    std::mutex live_mutex_;  // connection threads that have not reported their end
    std::condition_variable live_cv_;
    size_t live_ = 0;
    // Writes the media of the streaming connections; stopped once every
    // connection has ended.
    media_sender media_sender_;
};

// Paced UDP output of one stream (transport stream, RTP or private chunks)
// to its multicast, broadcast or unicast destination. With a flow rate the
// datagrams are queued and the "udp_sender" thread sends them no faster than
// the rate; without one each goes out at once from the caller.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "core/buffer.h"
#include "outputs/udp_pacer.h"

class push_thread;

class udp_sender {
public:
    udp_sender() = default;
    ~udp_sender();
    udp_sender(const udp_sender&) = delete;
    udp_sender& operator=(const udp_sender&) = delete;

    // Local name (none: any) and port; false when no socket could be made.
    bool open(const char* local_host, int local_port);
    // Flow rate in bit/s; under 1000 means unpaced.
    void set_rate(int bits_per_second);
    void start(const char* destination, int port, int ttl);
    void push(const uint8_t* bytes, int length);
    void stop();

    // Takes the oldest datagram and sends it on `fd`; its length (0: queue
    // empty).
    uint64_t send_next(int fd);
    // The pacing windows between threads (each thread works on a copy).
    udp_pacer pacer();

    int socket_fd() const { return socket_.load(); }
    size_t queued();

private:
    // What a sending thread shares with stop(): whether it ended, and
    // whether its socket was left to it (it outlived its join).
    struct thread_state {
        std::mutex lock;
        bool ended = false;
        bool owns_socket = false;
    };
    void run(int fd, uint64_t generation, std::shared_ptr<thread_state> state);
    bool current(uint64_t generation) const { return run_.load() && generation_.load() == generation; }
    bool has_destination() const { return address_.load() != 0 && port_.load() != 0; }
    void send_to(int fd, const uint8_t* bytes, uint64_t length);

    static constexpr size_t queue_limit = 8000;

    std::atomic<int> socket_{-1};
    std::atomic<uint32_t> address_{0};  // network byte order
    std::atomic<uint16_t> port_{0};     // network byte order
    std::list<tuft::shared_buffer> queue_;
    std::recursive_mutex queue_lock_;
    std::condition_variable_any signal_;  // a datagram came, or a stop
    std::shared_ptr<push_thread> thread_;
    std::shared_ptr<thread_state> thread_state_;
    std::atomic<bool> run_{false};
    std::atomic<uint64_t> generation_{0};
    std::atomic<int32_t> flow_kbps_{0};
    std::mutex pacer_lock_;
    udp_pacer pacer_;  // kept from pass to pass
};

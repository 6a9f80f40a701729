// One accepted connection: its socket, its send queue and its own thread,
// which reads the socket (posting what arrives to the service) and writes the
// queued messages, so no producer ever waits on the client.
#pragma once
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <boost/thread/thread.hpp>

#include "core/buffer.h"
#include "net/tcp_service.h"

class buffer_tcp : public std::enable_shared_from_this<buffer_tcp> {
public:
    // Received bytes not yet handled by the event thread beyond which the
    // connection stops reading.
    static constexpr int64_t unhandled_limit = 256 * 1024;

    buffer_tcp(int socket, notify_service* notify, uint32_t conn_id);
    ~buffer_tcp();
    buffer_tcp(const buffer_tcp&) = delete;
    buffer_tcp& operator=(const buffer_tcp&) = delete;

    // Starts the connection's thread; the thread keeps the object alive.
    void start();

    // Appends a copy of the message (sharing its bytes) and wakes the thread.
    void push(const tuft::shared_buffer& message);
    size_t queued_messages();
    int32_t queued_bytes() const { return queued_bytes_.load(); }

    // From any thread: shuts the socket down and stops the thread; the
    // thread itself closes the descriptor, so it can never be reused under it.
    void shut_down();
    // The event thread handled `n` received bytes of this connection.
    void handled(int64_t n);
    // Ends the connection when it is still open after `ms` milliseconds;
    // a negative value removes the limit.
    void set_deadline_ms(int64_t ms);

    int64_t unhandled_bytes() const { return unhandled_.load(); }
    uint32_t id() const { return conn_id_; }
    bool running() const { return running_.load(); }

private:
    void run();
    bool drain(bool& sent_any);
    void end();
    void wake();
    bool reading_paused() const { return unhandled_.load() > unhandled_limit; }

    std::mutex socket_mutex_;  // guards the descriptor against shut_down racing the close
    int socket_;
    std::list<tuft::shared_buffer> queue_;
    size_t queue_count_ = 0;
    std::recursive_mutex queue_mutex_;
    std::atomic<int32_t> queued_bytes_{0};
    boost::thread thread_;
    std::atomic<bool> running_{true};
    notify_service* notify_;
    uint32_t conn_id_;
    int close_after_send_ = 0;
    int wake_fd_ = -1;
    std::atomic<int64_t> unhandled_{0};
    std::atomic<int64_t> deadline_{-1};  // steady-clock milliseconds, -1 none
};

using shared_buffer_tcp = std::shared_ptr<buffer_tcp>;

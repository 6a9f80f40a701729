// One accepted connection: its socket, its send queue and its own thread,
// which reads the socket (posting what arrives to the service) and writes the
// queued messages, so no producer ever waits on the client.
//
// The send queue is a ring of slots reused from message to message, so
// queueing costs no allocation. Producers wake the thread only when it sleeps
// with nothing queued; the thread writes whatever has gathered meanwhile with
// one writev. Media blocks offered while the thread is idle are written by
// the server's media sender instead (see media_sender.h); exactly one of the
// two writes at any time, and the part of a message already written is kept
// with the queue, so the bytes leave in queue order whoever writes them.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/uio.h>

#include <boost/thread/thread.hpp>

#include "core/buffer.h"
#include "net/tcp_service.h"

class media_sender;
struct media_feed;

class buffer_tcp : public std::enable_shared_from_this<buffer_tcp> {
public:
    // Received bytes not yet handled by the event thread beyond which the
    // connection stops reading.
    static constexpr int64_t unhandled_limit = 256 * 1024;

    // `sender`: writes the queued media blocks while the thread is idle
    // (null: the thread writes everything itself).
    buffer_tcp(int socket, notify_service* notify, uint32_t conn_id, uint32_t peer_ip = 0,
               media_sender* sender = nullptr);
    ~buffer_tcp();
    buffer_tcp(const buffer_tcp&) = delete;
    buffer_tcp& operator=(const buffer_tcp&) = delete;

    // Starts the connection's thread; the thread keeps the object alive.
    void start();

    enum offer_result { offer_queued, offer_refused, offer_gone, offer_read };
    // Queues the message (sharing its bytes) unless the drop rule refuses it
    // (more than `threshold` messages queued, or the message is marked to be
    // dropped when behind and more than tcp_behind_limit bytes are queued)
    // or the connection has ended. `media`: a block of a fan-out stream,
    // which may wait for the media sender's next tick.
    offer_result offer(const tuft::shared_buffer& message, uint32_t threshold, bool media = false);
    // With the feeds' mutex held, for a member of `feed` that is not one of
    // its readers: as offer(), but a connection with nothing queued whose
    // writer is idle becomes a reader from block `seq` (the message, just
    // published there) instead, and offer_read is returned.
    offer_result offer_in_feed(const tuft::shared_buffer& message, uint32_t threshold,
                               media_feed& feed, uint64_t seq);
    // With the feeds' mutex held: a reader leaves its feed, what it has not
    // read going into its queue; it stays among the feed's members fed
    // directly when `member`. Its own thread writes from then on.
    void leave_feed(bool member);
    // With the feeds' mutex held: the next block a reader writes (0 for one
    // that has ended: it is to leave).
    uint64_t feed_position();
    bool reads(const media_feed& feed) const { return reader_feed_.load() == &feed; }
    uint64_t& feed_stamp() { return feed_stamp_; }  // the feeds' own, under their mutex
    size_t queued_messages();
    // A hint before an offer() soon: loads what it will touch into the
    // cache, so that a producer feeding many connections overlaps the waits.
    void prefetch() const {
        const char* self = reinterpret_cast<const char*>(this);
        for (int line = 0; line < 4; ++line) __builtin_prefetch(self + 64 * line, 1);
        __builtin_prefetch(tail_hint_.load(std::memory_order_relaxed), 1);
    }
    int32_t queued_bytes() const { return queued_bytes_.load(); }

    // From any thread: shuts the socket down and stops the thread; the
    // thread itself closes the descriptor, so it can never be reused under it.
    void shut_down();
    // The event thread handled `n` received bytes of this connection.
    void handled(int64_t n);
    // Ends the connection when it is still open after `ms` milliseconds;
    // a negative value removes the limit.
    void set_deadline_ms(int64_t ms);
    // As set_deadline_ms, but a deadline already set is kept.
    void start_deadline_ms(int64_t ms);
    // Ends the connection once nothing was received, sent or queued for `ms`
    // milliseconds (negative: never).
    void set_idle_limit_ms(int64_t ms) { idle_limit_ms_ = ms; }
    // A media client being served: neither the deadline nor the idle limit
    // ends it.
    void set_media_client(bool on);
    uint32_t peer_ip() const { return peer_ip_; }

    int64_t unhandled_bytes() const { return unhandled_.load(); }
    uint32_t id() const { return conn_id_; }
    bool running() const { return running_.load(); }

    // For the media sender, on its own thread: writes what it can of the
    // media at the head of the queue without blocking. False when the
    // connection is no longer the sender's (handed back to its thread, or
    // ended); the sender then forgets it.
    // `holds` keeps what the write reads alive while it is out.
    bool sender_write(std::vector<iovec>& iov, std::vector<std::shared_ptr<tuft::buffer>>& holds);
    // For the media sender when it stops: the thread writes from now on.
    void sender_release();

private:
    // A queued message: its bytes and what the thread needs of its fields.
    struct entry {
        std::shared_ptr<tuft::buffer> bytes;
        uint32_t length = 0;
        int32_t close_after = 0;
        bool media = false;  // the media sender may write it
    };
    // How the thread sleeps; decides whether a producer must wake it.
    enum sleep_state { awake, sleeping };

    void run();
    bool flush(bool& sent_any, bool& sender_has_it);
    bool write_batch(size_t count);
    void append(const tuft::shared_buffer& message, bool media, int32_t close_after);
    void append_entry(const std::shared_ptr<tuft::buffer>& bytes, uint32_t length, bool media,
                      int32_t close_after);
    // With queue_mutex_ held: the queueing part of offer(); whether the
    // thread must be woken or the connection handed to the media sender.
    offer_result offer_locked(const tuft::shared_buffer& message, uint32_t threshold, bool media,
                              bool& signal, bool& hand_over);
    // With the feeds' mutex and queue_mutex_ held.
    void leave_feed_locked(bool member);
    // With queue_mutex_ held: a reader's share of its feed for one write.
    bool reader_turn_locked(const media_feed& feed, std::vector<iovec>& iov,
                            std::vector<std::shared_ptr<tuft::buffer>>& holds, size_t& wanted);
    void advance_reader_locked(size_t n, const std::vector<iovec>& iov);
    // With queue_mutex_ held: the thread writes again; true when the caller
    // must wake it.
    bool give_back_locked();
    ssize_t send_runs(const std::vector<iovec>& iov);
    // With queue_mutex_ held: takes `n` written bytes of the first `messages`
    // queued messages off the queue (an empty message counts as written).
    void consume_locked(size_t n, size_t messages);
    void end();
    void wake();
    bool reading_paused() const { return unhandled_.load() > unhandled_limit; }

    std::mutex socket_mutex_;  // guards the descriptor against shut_down racing the close
    int socket_;
    bool nonblocking_ = false;  // the socket is non-blocking for the sender (socket_mutex_)

    // Send queue, guarded by queue_mutex_.
    std::mutex queue_mutex_;
    std::vector<entry> ring_;
    size_t head_ = 0;
    size_t queue_count_ = 0;
    size_t head_written_ = 0;  // bytes of the head message already written
    std::atomic<const entry*> tail_hint_{nullptr};  // the slot the next message takes
    sleep_state sleep_ = awake;
    bool signalled_ = false;  // the wake-up for the current sleep is on its way
    bool ended_ = false;      // the thread has ended: nothing more is queued
    // The media sender writes (the thread does not); it is writing right now
    // (outside the lock); it must hand back once done; it has the connection
    // on its list.
    bool sender_owns_ = false;
    bool sender_busy_ = false;
    bool give_back_ = false;
    bool sender_listed_ = false;
    int sender_idle_ticks_ = 0;  // the sender's ticks with nothing queued
    media_sender* sender_;
    std::atomic<uint32_t> sender_writes_{0};
    // A reader of a media feed: the feed (set under its mutex and
    // queue_mutex_), the next block to write and the bytes of it written
    // (queue_mutex_). A reader's queue is empty.
    std::atomic<media_feed*> reader_feed_{nullptr};
    uint64_t reader_seq_ = 0;
    size_t reader_written_ = 0;
    uint64_t feed_stamp_ = 0;  // the sender's writes that made progress

    std::atomic<int32_t> queued_bytes_{0};
    boost::thread thread_;
    std::atomic<bool> running_{true};
    notify_service* notify_;
    uint32_t conn_id_;
    int close_after_send_ = 0;
    int wake_fd_ = -1;
    std::atomic<int64_t> unhandled_{0};
    std::atomic<int64_t> deadline_{-1};  // steady-clock milliseconds, -1 none
    std::atomic<int64_t> idle_limit_ms_{-1};
    std::atomic<bool> media_client_{false};
    int64_t last_activity_ms_ = 0;  // the thread's own
    uint32_t peer_ip_;

    // The thread's own batch and its scatter list (reused, never shrunk);
    // bytes of the batch's first message written before it was taken.
    std::vector<entry> batch_;
    std::vector<iovec> iov_;
    size_t batch_written_ = 0;
};

using shared_buffer_tcp = std::shared_ptr<buffer_tcp>;

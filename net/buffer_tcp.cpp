#include "net/buffer_tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/ignore_sigpipe.h"
#include "core/thread_exit.h"
#include "core/thread_registry.h"
#include "net/media_sender.h"
#include "net/tcp_counters.h"

namespace {

constexpr size_t receive_chunk = 10240;
constexpr int quick_idle_rounds = 20;   // rounds of 50 ms before slowing down
constexpr int idle_end_rounds = 100;    // idle end after a close-after-send message
constexpr int sender_idle_limit = 50;   // media sender ticks without media before handing back

constexpr int64_t ms_ns = 1000000;
constexpr size_t thread_stack_size = 256 * 1024;

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void set_options(int s) {
    int on = 1, idle = 60, interval = 5, count = 2;
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    timeval tv{5, 0};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

uint32_t address_of(int s, bool peer) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int r = peer ? getpeername(s, reinterpret_cast<sockaddr*>(&a), &len)
                 : getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    if (r != 0 || a.sin_family != AF_INET) return 0;
    return ntohl(a.sin_addr.s_addr);
}

// The bytes of a queued message that go out.
size_t wire_size(const std::shared_ptr<tuft::buffer>& bytes, uint32_t length) {
    return bytes ? static_cast<size_t>(std::min<uint64_t>(length, bytes->length)) : 0;
}

}  // namespace

buffer_tcp::buffer_tcp(int socket, notify_service* notify, uint32_t conn_id, uint32_t peer_ip,
                       media_sender* sender)
    : socket_(socket), sender_(sender), notify_(notify), conn_id_(conn_id), peer_ip_(peer_ip) {
    ignore_sigpipe();
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

buffer_tcp::~buffer_tcp() {
    {
        std::lock_guard<std::mutex> lock(socket_mutex_);
        if (socket_ != -1) {
            printf("closesocket %d\n", socket_);
            ::close(socket_);
            socket_ = -1;
        }
    }
    running_ = false;
    if (thread_.joinable()) thread_.detach();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void buffer_tcp::start() {
    shared_buffer_tcp self = shared_from_this();
    // The thread only moves bytes between its socket and queues (its stack
    // holds a few pages): a small stack keeps hundreds of connections cheap
    // to start and end, as the C library keeps that many stacks for reuse.
    boost::thread::attributes attributes;
    attributes.set_stack_size(thread_stack_size);
    thread_ = boost::thread(attributes, [self]() mutable {
        self->run();
        self.reset();
        leave_in_turn();
    });
    // Never joined: the thread holds the object, not the other way round.
    thread_.detach();
}

void buffer_tcp::wake() {
    if (wake_fd_ < 0) return;
    uint64_t one = 1;
    ssize_t r = write(wake_fd_, &one, sizeof one);
    (void)r;
}

// Called with queue_mutex_ held.
void buffer_tcp::append(const tuft::shared_buffer& message, bool media, int32_t close_after) {
    append_entry(message.buf, static_cast<uint32_t>(message.size()), media, close_after);
}

void buffer_tcp::append_entry(const std::shared_ptr<tuft::buffer>& bytes, uint32_t length,
                              bool media, int32_t close_after) {
    if (queue_count_ == ring_.size()) {
        // Full ring: move the messages, in order, into one twice the size.
        std::vector<entry> bigger(std::max<size_t>(16, ring_.size() * 2));
        for (size_t i = 0; i < queue_count_; ++i)
            bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
        ring_.swap(bigger);
        head_ = 0;
    }
    entry& e = ring_[(head_ + queue_count_) % ring_.size()];
    e.bytes = bytes;
    e.length = length;
    e.close_after = close_after;
    e.media = media;
    ++queue_count_;
    queued_bytes_ += static_cast<int32_t>(e.length);
    tail_hint_.store(&ring_[(head_ + queue_count_) % ring_.size()], std::memory_order_relaxed);
}

buffer_tcp::offer_result buffer_tcp::offer_locked(const tuft::shared_buffer& message,
                                                  uint32_t threshold, bool media, bool& signal,
                                                  bool& hand_over) {
    const int mark = tcp_word(message, tcp_field_behind_mark);
    // A message that ends the connection is the thread's to write.
    const int32_t close_after = tcp_word(message, tcp_field_close_after);
    const bool for_sender = media && sender_ && close_after == 0;
    if (ended_) return offer_gone;
    if (tcp_refuses(queue_count_, queued_bytes_.load(), mark, threshold)) return offer_refused;
    const bool was_empty = queue_count_ == 0;
    append(message, for_sender, close_after);
    if (sender_owns_) {
        // Anything but media goes out through the thread, after what the
        // sender is writing.
        if (!for_sender) {
            if (sender_busy_) give_back_ = true;
            else signal = give_back_locked();
        }
    } else if (sleep_ == sleeping && !signalled_) {
        // Only a sleeping thread needs the wake-up, and only one per
        // sleep. Media for an idle connection is left to the sender.
        if (for_sender && was_empty) {
            sender_owns_ = true;
            hand_over = !sender_listed_;
            sender_listed_ = true;
        } else {
            signalled_ = true;
            signal = true;
        }
    }
    return offer_queued;
}

buffer_tcp::offer_result buffer_tcp::offer(const tuft::shared_buffer& message, uint32_t threshold,
                                           bool media) {
    bool signal = false;
    bool hand_over = false;
    offer_result result;
    for (;;) {
        // A reader first puts its unread blocks into its queue, so that
        // this message follows them: that needs the feeds' lock, taken
        // before the queue's.
        std::unique_lock<std::mutex> feeds_lock;
        if (sender_ && reader_feed_.load())
            feeds_lock = std::unique_lock<std::mutex>(sender_->feeds().mutex());
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (reader_feed_.load()) {
            if (!feeds_lock.owns_lock()) continue;  // it became one meanwhile
            leave_feed_locked(true);
        }
        result = offer_locked(message, threshold, media, signal, hand_over);
        break;
    }
    if (hand_over && !sender_->add(shared_from_this())) {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        sender_listed_ = false;
        signal = give_back_locked();
    }
    if (signal) wake();
    return result;
}

buffer_tcp::offer_result buffer_tcp::offer_in_feed(const tuft::shared_buffer& message,
                                                   uint32_t threshold, media_feed& feed,
                                                   uint64_t seq) {
    bool signal = false;
    bool hand_over = false;
    offer_result result;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (ended_) return offer_gone;
        // Already one of its readers: the block is there for it.
        if (reader_feed_.load() == &feed) return offer_queued;
        // A reader of another stream is fed through its queue from now on.
        if (reader_feed_.load()) leave_feed_locked(true);
        const bool idle_thread = !sender_owns_ && sleep_ == sleeping && !signalled_;
        const bool idle_sender = sender_owns_ && !sender_busy_ && !give_back_;
        if (sender_ && queue_count_ == 0 && tcp_word(message, tcp_field_close_after) == 0 &&
            (idle_thread || idle_sender)) {
            reader_feed_ = &feed;
            reader_seq_ = seq;
            reader_written_ = 0;
            sender_idle_ticks_ = 0;
            if (!sender_owns_) {
                sender_owns_ = true;
                hand_over = !sender_listed_;
                sender_listed_ = true;
            }
            result = offer_read;
        } else {
            result = offer_locked(message, threshold, true, signal, hand_over);
        }
    }
    if (hand_over && !sender_->add(shared_from_this())) {
        // The sender has stopped: the thread writes the block itself.
        std::lock_guard<std::mutex> lock(queue_mutex_);
        sender_listed_ = false;
        if (result == offer_read) {
            reader_feed_ = nullptr;
            append(message, false, 0);
            result = offer_queued;
        }
        signal = give_back_locked();
    }
    if (signal) wake();
    return result;
}

void buffer_tcp::leave_feed_locked(bool member) {
    media_feed* feed = reader_feed_.load();
    if (!feed) return;
    reader_feed_ = nullptr;
    if (!ended_) {
        // The queue is empty while reading: the unread blocks become its
        // head, the part already written included.
        for (uint64_t seq = reader_seq_; seq < feed->next; ++seq) {
            const media_feed::slot& s = feed->at(seq);
            append_entry(s.bytes, s.length, sender_ != nullptr, 0);
        }
        head_written_ = reader_seq_ < feed->next ? reader_written_ : 0;
    }
    auto& readers = feed->readers;
    for (size_t i = 0; i < readers.size(); ++i)
        if (readers[i].get() == this) {
            readers[i] = std::move(readers.back());
            readers.pop_back();
            break;
        }
    if (member && !ended_) feed->direct.push_back(shared_from_this());
}

void buffer_tcp::leave_feed(bool member) {
    bool signal = false;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (!reader_feed_.load()) return;
        leave_feed_locked(member);
        // The thread takes over (after the sender's write in progress).
        if (sender_owns_) {
            if (sender_busy_) give_back_ = true;
            else signal = give_back_locked();
        }
    }
    if (signal) wake();
}

uint64_t buffer_tcp::feed_position() {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return ended_ || !reader_feed_.load() ? 0 : reader_seq_;
}

size_t buffer_tcp::queued_messages() {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return queue_count_;
}

void buffer_tcp::shut_down() {
    {
        std::lock_guard<std::mutex> lock(socket_mutex_);
        if (socket_ != -1) shutdown(socket_, SHUT_RDWR);
    }
    running_ = false;
    wake();
}

void buffer_tcp::handled(int64_t n) {
    int64_t before = unhandled_.fetch_sub(n);
    if (before > unhandled_limit && before - n <= unhandled_limit) wake();
}

void buffer_tcp::set_deadline_ms(int64_t ms) {
    deadline_ = ms < 0 ? -1 : now_ms() + ms;
    wake();
}

void buffer_tcp::start_deadline_ms(int64_t ms) {
    if (ms < 0) return;
    int64_t none = -1;
    if (deadline_.compare_exchange_strong(none, now_ms() + ms)) wake();
}

void buffer_tcp::set_media_client(bool on) {
    media_client_ = on;
    // Back under the idle limit, a former media client's idle time starts now.
    wake();
}

// Writes the first `count` messages of batch_ with as few system calls as
// the socket allows, keeping the byte count and the close marks per message.
// False when the connection must end (a failed write, or a message that
// closes the connection once written).
bool buffer_tcp::write_batch(size_t count) {
    {
        // The thread's writes wait for room, under the socket's send time limit.
        std::lock_guard<std::mutex> lock(socket_mutex_);
        if (nonblocking_ && socket_ != -1) {
            const int flags = fcntl(socket_, F_GETFL);
            if (flags != -1) fcntl(socket_, F_SETFL, flags & ~O_NONBLOCK);
            nonblocking_ = false;
        }
    }
    iov_.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const entry& e = batch_[i];
        iov_[i].iov_base = e.bytes ? e.bytes->data : nullptr;
        iov_[i].iov_len = wire_size(e.bytes, e.length);
    }
    // The media sender may have written the start of the first message.
    if (count > 0) {
        const size_t done = std::min(batch_written_, iov_[0].iov_len);
        iov_[0].iov_base = static_cast<uint8_t*>(iov_[0].iov_base) + done;
        iov_[0].iov_len -= done;
    }
    batch_written_ = 0;
    size_t first = 0;  // the first message not yet completely written
    bool ok = true;
    for (;;) {
        // Messages with nothing (left) to write are complete.
        while (first < count && iov_[first].iov_len == 0) {
            const entry& e = batch_[first];
            queued_bytes_ -= static_cast<int32_t>(e.length);
            if (e.close_after == tcp_close_at_once) ok = false;
            else if (e.close_after) close_after_send_ = 1;
            ++first;
        }
        if (first == count || !ok) break;
        msghdr m{};
        m.msg_iov = &iov_[first];
        m.msg_iovlen = count - first;
        ssize_t n = sendmsg(socket_, &m, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            queued_bytes_ -= static_cast<int32_t>(batch_[first].length);
            ok = false;
            break;
        }
        for (size_t i = first; n > 0; ++i) {
            size_t part = std::min<size_t>(static_cast<size_t>(n), iov_[i].iov_len);
            iov_[i].iov_base = static_cast<uint8_t*>(iov_[i].iov_base) + part;
            iov_[i].iov_len -= part;
            n -= static_cast<ssize_t>(part);
        }
    }
    batch_.clear();
    return ok;
}

// Writes everything queued, in batches of at most IOV_MAX messages. When the
// queue is found empty, or the media sender writes it, the thread counts as
// sleeping from then on, so the next message for it wakes it.
bool buffer_tcp::flush(bool& sent_any, bool& sender_has_it) {
    for (;;) {
        size_t count = 0;
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            if (queue_count_ == 0 || sender_owns_) {
                sender_has_it = sender_owns_;
                sleep_ = sleeping;
                signalled_ = false;
                return true;
            }
            batch_written_ = head_written_;
            head_written_ = 0;
            const size_t room = std::min<size_t>(queue_count_, IOV_MAX);
            while (count < room) {
                entry& e = ring_[head_];
                batch_.push_back(std::move(e));
                head_ = (head_ + 1) % ring_.size();
                --queue_count_;
                ++count;
                // Nothing after a closing message may be written.
                if (batch_.back().close_after == tcp_close_at_once) break;
            }
        }
        if (!write_batch(count)) return false;
        sent_any = true;
    }
}

void buffer_tcp::run() {
    uint32_t peer = address_of(socket_, true);
    uint32_t local = address_of(socket_, false);
    set_options(socket_);
    set_thread_name("tcp_", peer, true);

    int idle = 0;
    last_activity_ms_ = now_ms();
    bool was_media_client = false;
    uint32_t sender_writes_seen = 0;
    while (running_) {
        bool sent = false;
        bool sender_has_it = false;
        if (!flush(sent, sender_has_it)) break;

        int64_t timeout_ns = (idle <= quick_idle_rounds ? 50 : 1050) * ms_ns;
        // The time limits; a media client being served has none.
        const bool media_client = media_client_.load();
        const int64_t now = now_ms();
        // What the media sender wrote is activity too.
        const uint32_t sender_writes = sender_writes_.load();
        const bool sender_wrote = sender_writes != sender_writes_seen;
        sender_writes_seen = sender_writes;
        if (media_client || was_media_client || sender_wrote) last_activity_ms_ = now;
        was_media_client = media_client;
        int64_t deadline = deadline_.load();
        if (deadline >= 0 && !media_client) {
            int64_t left = deadline - now;
            if (left <= 0) {
                printf("connection %u timed out\n", conn_id_);
                break;
            }
            timeout_ns = std::min(timeout_ns, left * ms_ns);
        }
        const int64_t idle_limit = idle_limit_ms_.load();
        if (idle_limit >= 0 && !media_client) {
            // Bytes waiting for the event thread or queued for sending are
            // activity too: the connection is being served.
            if (unhandled_.load() > 0 || queued_bytes_.load() > 0) last_activity_ms_ = now;
            int64_t left = last_activity_ms_ + idle_limit - now;
            if (left <= 0) {
                printf("connection %u idle, closed\n", conn_id_);
                break;
            }
            timeout_ns = std::min(timeout_ns, left * ms_ns);
        }

        // A media client whose stream the sender writes has no time limit
        // to watch: its thread sleeps until something is for it (a reply,
        // a full socket, the end, a change of its limits, bytes to read).
        const bool untimed = media_client && sender_has_it && !close_after_send_;

        pollfd fds[2] = {{reading_paused() ? -1 : socket_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const timespec wait{static_cast<time_t>(timeout_ns / 1000000000),
                            static_cast<long>(timeout_ns % 1000000000)};
        int r = ppoll(fds, 2, untimed ? nullptr : &wait, nullptr);
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            sleep_ = awake;
            signalled_ = false;
        }
        if (r < 0 && errno != EINTR) break;
        if (r > 0 && (fds[1].revents & POLLIN)) {
            uint64_t v;
            ssize_t n = read(wake_fd_, &v, sizeof v);
            (void)n;
        }
        if (!running_) break;

        bool received = false;
        if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            tuft::shared_buffer event;
            event.buf->reserve(receive_chunk);
            ssize_t n = recv(socket_, event.buf->data, receive_chunk, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            event.buf->length = static_cast<uint64_t>(n);
            tcp_word(event, tcp_field_peer_ip) = static_cast<int32_t>(peer);
            tcp_word(event, tcp_field_local_ip) = static_cast<int32_t>(local);
            unhandled_ += n;
            notify_->post_event(conn_id_, event);
            received = true;
        }

        if (received || sent) {
            last_activity_ms_ = now_ms();
            idle = 0;
            continue;
        }
        // Rounds in which only the media sender wrote count for the poll
        // interval (the thread need not wake more often for them) but do not
        // end a connection that is to close when idle.
        if (r == 0) {
            ++idle;
            if (idle > idle_end_rounds && close_after_send_ && !sender_wrote) break;
        }
    }
    end();
}

void buffer_tcp::end() {
    running_ = false;
    {
        std::lock_guard<std::mutex> lock(socket_mutex_);
        if (socket_ != -1) {
            printf("closesocket %d\n", socket_);
            ::close(socket_);
            socket_ = -1;
        }
    }
    // The media sender writes only under socket_mutex_ and only while the
    // socket is open: from here on it leaves the queue alone.
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        ended_ = true;
        for (; queue_count_ > 0; --queue_count_) {
            ring_[head_] = entry();
            head_ = (head_ + 1) % ring_.size();
        }
        head_written_ = 0;
        sleep_ = awake;
        queued_bytes_ = 0;
    }
    // Leave the registry first: once the service has heard of the end, the
    // thread touches nothing outside this object.
    unregister_thread(true);
    notify_->on_closed(conn_id_);
}

bool buffer_tcp::give_back_locked() {
    sender_owns_ = false;
    give_back_ = false;
    if (sleep_ != sleeping || signalled_) return false;
    signalled_ = true;
    return true;
}

void buffer_tcp::consume_locked(size_t n, size_t messages) {
    for (; messages > 0 && queue_count_ > 0; --messages) {
        entry& e = ring_[head_];
        const size_t left = wire_size(e.bytes, e.length) - head_written_;
        if (n < left) {
            head_written_ += n;
            return;
        }
        n -= left;
        queued_bytes_ -= static_cast<int32_t>(e.length);
        e = entry();
        head_ = (head_ + 1) % ring_.size();
        --queue_count_;
        head_written_ = 0;
    }
}

// A reader's share of its feed, up to a scatter list's worth. False when it
// has fallen too far behind to go on reading (its queue's rules take over).
bool buffer_tcp::reader_turn_locked(const media_feed& feed, std::vector<iovec>& iov,
                                    std::vector<std::shared_ptr<tuft::buffer>>& holds,
                                    size_t& wanted) {
    const uint64_t behind = feed.next - reader_seq_;
    const uint64_t behind_bytes =
        behind ? feed.end - feed.at(reader_seq_).start - reader_written_ : 0;
    // What the drop rule would do to its queue, it does once the blocks are
    // there: more than the threshold of them, or too many bytes of a
    // stream whose blocks are marked.
    if (behind > tcp_drop_threshold() || (feed.mark != 0 && behind_bytes > tcp_behind_limit))
        return false;
    const media_store& store = sender_->store();
    const uint64_t last = std::min<uint64_t>(feed.next, reader_seq_ + IOV_MAX);
    int64_t held_chunk = -1;
    for (uint64_t seq = reader_seq_; seq < last; ++seq) {
        const media_feed::slot& s = feed.at(seq);
        const size_t size = wire_size(s.bytes, s.length);
        const size_t skip = seq == reader_seq_ ? std::min(reader_written_, size) : 0;
        iov.push_back({size > skip ? s.bytes->data + skip : nullptr, size - skip});
        wanted += size - skip;
        if (size == 0) continue;
        // One block keeps its whole chunk of the store; a block on the heap
        // only itself.
        const int64_t chunk = store.chunk_of(s.bytes->data);
        if (chunk < 0 || chunk != held_chunk) holds.push_back(s.bytes);
        held_chunk = chunk;
    }
    return true;
}

void buffer_tcp::advance_reader_locked(size_t n, const std::vector<iovec>& iov) {
    for (size_t i = 0; i < iov.size() && (n > 0 || iov[i].iov_len == 0); ++i) {
        const size_t part = std::min(n, iov[i].iov_len);
        n -= part;
        if (part < iov[i].iov_len) {
            reader_written_ += part;
            return;
        }
        ++reader_seq_;
        reader_written_ = 0;
    }
}

bool buffer_tcp::sender_write(std::vector<iovec>& iov,
                              std::vector<std::shared_ptr<tuft::buffer>>& holds) {
    media_feeds& feeds = sender_->feeds();
    // Rounds of one write each: more than one only when a round filled a
    // whole scatter list and the socket took all of it.
    for (;;) {
        size_t wanted = 0;
        media_feed* reading = nullptr;
        bool signal = false;
        iov.clear();
        holds.clear();
        {
            std::lock_guard<std::mutex> feeds_lock(feeds.mutex());
            std::lock_guard<std::mutex> lock(queue_mutex_);
            if (ended_ || !sender_owns_) {
                sender_listed_ = false;
                return false;
            }
            reading = reader_feed_.load();
            if (reading) {
                if (give_back_ || !reader_turn_locked(*reading, iov, holds, wanted)) {
                    leave_feed_locked(true);
                    signal = give_back_locked();
                    sender_listed_ = false;
                } else if (iov.empty() && ++sender_idle_ticks_ >= sender_idle_limit) {
                    // A stream that stopped costs the sender nothing, as below.
                    leave_feed_locked(true);
                    sender_owns_ = false;
                    sender_listed_ = false;
                    return false;
                } else if (iov.empty()) {
                    return true;
                }
            } else {
                // The media at the head of the queue, in order, up to the
                // first message that is the thread's. The pointers stay
                // valid while the socket is open: only the sender takes
                // messages off the queue now, and end() empties it only
                // after closing the socket, which waits for a write in
                // progress (socket_mutex_).
                const size_t room = std::min<size_t>(queue_count_, IOV_MAX);
                for (size_t i = 0; i < room; ++i) {
                    const entry& e = ring_[(head_ + i) % ring_.size()];
                    if (!e.media) break;
                    const size_t size = wire_size(e.bytes, e.length);
                    const size_t skip = i == 0 ? std::min(head_written_, size) : 0;
                    iov.push_back({size > skip ? e.bytes->data + skip : nullptr, size - skip});
                    wanted += size - skip;
                }
                if (iov.empty()) {
                    if (queue_count_ == 0) {
                        // A stream that stopped costs the sender nothing:
                        // after a while its connection goes back to its
                        // sleeping thread, and the next block brings it here
                        // again.
                        if (++sender_idle_ticks_ < sender_idle_limit) return true;
                        sender_owns_ = false;
                        sender_listed_ = false;
                        return false;
                    }
                    // One of the thread's messages is next.
                    signal = give_back_locked();
                    sender_listed_ = false;
                }
            }
            if (!sender_listed_) {
                if (signal) wake();
                return false;
            }
            sender_busy_ = true;
            sender_idle_ticks_ = 0;
        }
        ssize_t n = wanted > 0 ? send_runs(iov) : 0;
        const bool more = iov.size() == static_cast<size_t>(IOV_MAX);
        {
            std::unique_lock<std::mutex> lock(queue_mutex_);
            sender_busy_ = false;
            if (ended_) {
                sender_listed_ = false;
                return false;
            }
            // A reader that left its feed while the write was out has the
            // blocks written from at the head of its queue now.
            const bool still_reading = reading && reader_feed_.load() == reading;
            if (n >= 0) {
                if (still_reading) advance_reader_locked(static_cast<size_t>(n), iov);
                else consume_locked(static_cast<size_t>(n), iov.size());
            }
            if (n > 0) ++sender_writes_;
            // A full socket (or a failed one) is the thread's: it waits for
            // room under the usual send time limit, or ends the connection.
            const bool complete = n >= 0 && static_cast<size_t>(n) == wanted;
            if (complete && !give_back_) {
                if (more) continue;
                return true;
            }
            if (still_reading) {
                // Leaving the feed needs its lock, taken first.
                lock.unlock();
                std::lock_guard<std::mutex> feeds_lock(feeds.mutex());
                lock.lock();
                if (reader_feed_.load() == reading && !ended_) leave_feed_locked(true);
            }
            signal = give_back_locked();
            sender_listed_ = false;
        }
        if (signal) wake();
        return false;
    }
}

// Writes the scatter list without blocking: runs of blocks that lie one
// after the other in the media store go out by reference (sendfile), the
// rest with writev. The bytes written, or -1 when the first write failed.
ssize_t buffer_tcp::send_runs(const std::vector<iovec>& iov) {
    const media_store& store = sender_->store();
    std::lock_guard<std::mutex> lock(socket_mutex_);
    if (socket_ == -1) return -1;
    if (!nonblocking_) {
        const int flags = fcntl(socket_, F_GETFL);
        if (flags == -1 || fcntl(socket_, F_SETFL, flags | O_NONBLOCK) == -1) return -1;
        nonblocking_ = true;
    }
    size_t done = 0;
    for (size_t i = 0; i < iov.size();) {
        const uint8_t* first = static_cast<const uint8_t*>(iov[i].iov_base);
        const int64_t start = iov[i].iov_len ? store.offset_of(first) : -1;
        size_t j = i + 1;
        size_t run = iov[i].iov_len;
        if (start >= 0) {
            // Blocks of the store that continue the run (empty ones too).
            while (j < iov.size() &&
                   (iov[j].iov_len == 0 ||
                    store.offset_of(static_cast<const uint8_t*>(iov[j].iov_base)) ==
                        start + static_cast<int64_t>(run))) {
                run += iov[j].iov_len;
                ++j;
            }
        } else {
            while (j < iov.size() &&
                   (iov[j].iov_len == 0 ||
                    store.offset_of(static_cast<const uint8_t*>(iov[j].iov_base)) < 0)) {
                run += iov[j].iov_len;
                ++j;
            }
        }
        ssize_t n = 0;
        if (run > 0) {
            if (start >= 0) {
                off_t offset = static_cast<off_t>(start);
                do n = sendfile(socket_, store.fd(), &offset, run);
                while (n < 0 && errno == EINTR);
            } else {
                msghdr m{};
                m.msg_iov = const_cast<iovec*>(&iov[i]);
                m.msg_iovlen = j - i;
                do n = sendmsg(socket_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
                while (n < 0 && errno == EINTR);
            }
        }
        if (n < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
        done += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < run) break;
        i = j;
    }
    return static_cast<ssize_t>(done);
}

void buffer_tcp::sender_release() {
    bool signal;
    {
        std::lock_guard<std::mutex> feeds_lock(sender_->feeds().mutex());
        std::lock_guard<std::mutex> lock(queue_mutex_);
        sender_listed_ = false;
        leave_feed_locked(true);
        if (!sender_owns_) return;
        signal = give_back_locked();
    }
    if (signal) wake();
}

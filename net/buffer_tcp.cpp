#include "net/buffer_tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/thread_registry.h"
#include "net/tcp_counters.h"
#include "outputs/push_probe.h"

namespace {

constexpr size_t receive_chunk = 10240;
constexpr int quick_idle_rounds = 20;   // rounds of 50 ms before slowing down
constexpr int idle_end_rounds = 100;    // idle end after a close-after-send message
constexpr int batch_linger_rounds = 3;  // batch rounds without media before waking per message again
constexpr int batch_phases = 8;

constexpr int64_t ms_ns = 1000000;

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t now_ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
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

}  // namespace

buffer_tcp::buffer_tcp(int socket, notify_service* notify, uint32_t conn_id, uint32_t peer_ip)
    : socket_(socket), notify_(notify), conn_id_(conn_id), peer_ip_(peer_ip) {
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
    thread_ = boost::thread([self] { self->run(); });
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
void buffer_tcp::append(const tuft::shared_buffer& message, bool media) {
    if (queue_count_ == ring_.size()) {
        // Full ring: move the messages, in order, into one twice the size.
        std::vector<entry> bigger(std::max<size_t>(16, ring_.size() * 2));
        for (size_t i = 0; i < queue_count_; ++i)
            bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
        ring_.swap(bigger);
        head_ = 0;
    }
    entry& e = ring_[(head_ + queue_count_) % ring_.size()];
    e.bytes = message.buf;
    e.length = static_cast<uint32_t>(message.size());
    e.close_after = tcp_word(message, tcp_field_close_after);
    e.media = media;
    ++queue_count_;
    queued_bytes_ += static_cast<int32_t>(e.length);
}

buffer_tcp::offer_result buffer_tcp::offer(const tuft::shared_buffer& message, uint32_t threshold,
                                           bool media) {
    const int mark = tcp_word(message, tcp_field_behind_mark);
    bool signal = false;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (ended_) return offer_gone;
        if (tcp_refuses(queue_count_, queued_bytes_.load(), mark, threshold)) return offer_refused;
        append(message, media);
        // Only a sleeping thread needs the wake-up, and only one per sleep; a
        // thread sleeping between media batches comes back by itself.
        if (!signalled_ && (sleep_ == sleeping || (sleep_ == sleeping_batch && !media))) {
            signalled_ = true;
            signal = true;
        }
    }
    if (signal) wake();
    return offer_queued;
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
    iov_.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const entry& e = batch_[i];
        iov_[i].iov_base = e.bytes ? e.bytes->data : nullptr;
        iov_[i].iov_len = e.bytes ? std::min<uint64_t>(e.length, e.bytes->length) : 0;
    }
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
// queue is found empty the thread counts as sleeping from then on, so the
// next message wakes it; while media blocks keep coming (`batching` rounds
// after the last one) it sleeps in batch mode instead.
bool buffer_tcp::flush(bool& sent_any, int& batching) {
    bool took_media = false;
    for (;;) {
        size_t count = 0;
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            if (queue_count_ == 0) {
                if (took_media) batching = batch_linger_rounds;
                else if (batching > 0) --batching;
                sleep_ = batching > 0 ? sleeping_batch : sleeping;
                signalled_ = false;
                return true;
            }
            const size_t room = std::min<size_t>(queue_count_, IOV_MAX);
            while (count < room) {
                entry& e = ring_[head_];
                batch_.push_back(std::move(e));
                head_ = (head_ + 1) % ring_.size();
                --queue_count_;
                ++count;
                if (batch_.back().media) took_media = true;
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
    int batching = 0;
    last_activity_ms_ = now_ms();
    bool was_media_client = false;
    // Connections spread over a few phases of the batch grid, so that they
    // do not all touch the same shared blocks at the same instant.
    const int64_t period = media_batch_ms * ms_ns;
    const int64_t phase = (conn_id_ / 2 % batch_phases) * (period / batch_phases);
    while (running_) {
        bool sent = false;
        if (!flush(sent, batching)) break;

        int64_t timeout_ns = (idle <= quick_idle_rounds ? 50 : 1050) * ms_ns;
        const bool timed = batching > 0;
        if (timed) {
            // Between media batches connections wake on a shared grid of
            // instants, so one timer tick serves many of them.
            const int64_t now = now_ns() - phase;
            timeout_ns = (now / period + 1) * period - now;
        }
        // The time limits; a media client being served has none.
        const bool media_client = media_client_.load();
        const int64_t now = now_ms();
        if (media_client || was_media_client) last_activity_ms_ = now;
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

        pollfd fds[2] = {{reading_paused() ? -1 : socket_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const timespec wait{static_cast<time_t>(timeout_ns / 1000000000),
                            static_cast<long>(timeout_ns % 1000000000)};
        int r = ppoll(fds, 2, &wait, nullptr);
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
        // A wake between media batches is no idle round.
        if (r == 0 && !timed) {
            ++idle;
            if (idle > idle_end_rounds && close_after_send_) break;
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
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        ended_ = true;
        for (; queue_count_ > 0; --queue_count_) {
            ring_[head_] = entry();
            head_ = (head_ + 1) % ring_.size();
        }
        sleep_ = awake;
    }
    queued_bytes_ = 0;
    // Leave the registry first: once the service has heard of the end, the
    // thread touches nothing outside this object.
    unregister_thread(true);
    notify_->on_closed(conn_id_);
}

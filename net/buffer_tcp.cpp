#include "net/buffer_tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

#include "core/thread_registry.h"
#include "outputs/push_probe.h"

namespace {

constexpr size_t receive_chunk = 10240;
constexpr int quick_idle_rounds = 20;   // rounds of 50 ms before slowing down
constexpr int idle_end_rounds = 100;    // idle end after a close-after-send message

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

}  // namespace

buffer_tcp::buffer_tcp(int socket, notify_service* notify, uint32_t conn_id)
    : socket_(socket), notify_(notify), conn_id_(conn_id) {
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

void buffer_tcp::push(const tuft::shared_buffer& message) {
    {
        std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
        queue_.push_back(message);
        ++queue_count_;
    }
    queued_bytes_ += static_cast<int32_t>(message.size());
    wake();
}

size_t buffer_tcp::queued_messages() {
    std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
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

// Sends every queued message; false when a send failed (the connection ends).
bool buffer_tcp::drain(bool& sent_any) {
    for (;;) {
        tuft::shared_buffer message;
        {
            std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
            if (queue_.empty()) return true;
            message = queue_.front();
            queue_.pop_front();
            --queue_count_;
        }
        const uint8_t* p = message.data();
        uint64_t left = message.size();
        while (left > 0) {
            ssize_t n = ::send(socket_, p, left, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                queued_bytes_ -= static_cast<int32_t>(message.size());
                return false;
            }
            p += n;
            left -= static_cast<uint64_t>(n);
        }
        queued_bytes_ -= static_cast<int32_t>(message.size());
        int close_after = tcp_word(message, tcp_field_close_after);
        if (close_after == tcp_close_at_once) return false;
        if (close_after) close_after_send_ = 1;
        sent_any = true;
    }
}

void buffer_tcp::run() {
    uint32_t peer = address_of(socket_, true);
    uint32_t local = address_of(socket_, false);
    set_options(socket_);
    set_thread_name("tcp_", peer, true);

    int idle = 0;
    while (running_) {
        int timeout = idle <= quick_idle_rounds ? 50 : 1050;
        int64_t deadline = deadline_.load();
        if (deadline >= 0) {
            int64_t left = deadline - now_ms();
            if (left <= 0) {
                printf("connection %u timed out\n", conn_id_);
                break;
            }
            if (left < timeout) timeout = static_cast<int>(left);
        }
        if (queued_messages() > 0) timeout = 0;

        pollfd fds[2] = {{reading_paused() ? -1 : socket_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        int r = poll(fds, 2, timeout);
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

        bool sent = false;
        if (!drain(sent)) break;

        if (received || sent) {
            idle = 0;
            continue;
        }
        if (r == 0) {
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
        std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
        queue_.clear();
        queue_count_ = 0;
    }
    queued_bytes_ = 0;
    // Leave the registry first: once the service has heard of the end, the
    // thread touches nothing outside this object.
    unregister_thread(true);
    notify_->on_closed(conn_id_);
}

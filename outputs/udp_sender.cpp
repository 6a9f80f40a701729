/*
 * Sends UDP datagrams to one IPv4 destination, either at once on the caller's thread or, with a
 * positive flow rate, through a queue that a pacing thread empties. The rate and socket have to be
 * set before start(), because the thread takes both when it begins. push() fills the queue and
 * run() drains it at the times the pacer allows. queue_lock_ guards the queue, and a generation
 * number separates the newest thread from those of earlier passes. At the end, stop() and the
 * thread settle through their shared state which of them closes the socket.
 */
#include "outputs/udp_sender.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/config_records.h"
#include "core/ignore_sigpipe.h"
#include "core/thread_registry.h"
#include "core/time_utils.h"
#include "outputs/push_probe.h"
#include "outputs/push_thread.h"

namespace {

using guard = std::lock_guard<std::recursive_mutex>;

constexpr int join_limit_ms = 100;
// Sleeps are cut into pieces of at most this, so that a wall clock set far
// forward or back cannot stretch one.
constexpr uint64_t longest_sleep_us = 100000;
// 10 us: the kernel may delay a timed wake-up by the slack, which matters when datagrams are well
// under a millisecond apart.
constexpr unsigned long timer_slack_ns = 10000;

bool dotted_ipv4(const char* text) {
    in_addr a;
    return inet_pton(AF_INET, text, &a) == 1;
}

}  // namespace

udp_sender::~udp_sender() {
    run_ = false;
    signal_.notify_all();
    if (thread_) thread_->detach();
    const int fd = socket_.exchange(-1);
    if (fd > 0) ::close(fd);
}

// A local host that does not resolve leaves the previous socket in place; a later failure leaves
// none, as the old one is closed before the new one is bound, which frees its port for reuse.
bool udp_sender::open(const char* local_host, int local_port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(local_port));
    if (local_host) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(local_host, nullptr, &hints, &found) != 0 || !found) return false;
        // The cast holds because the hints ask for AF_INET results only.
        local.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    const int old = socket_.exchange(-1);
    if (old > 0) ::close(old);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return false;
    }
    const int size = static_cast<int>(config_system().udp_sock_buf_size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    socket_ = fd;
    return true;
}

// Whole kbps, rounded down: 999 bit/s becomes 0, which makes push() send unpaced. A running thread
// keeps the interval it computed at its start.
void udp_sender::set_rate(int bits_per_second) { flow_kbps_ = bits_per_second / 1000; }

void udp_sender::start(const char* destination, int port, int ttl) {
    const std::string dest = destination ? destination : "";
    std::string dotted = dest;
    if (!dotted_ipv4(dest.c_str())) dotted = resolve_host_ipv4(dest.c_str());
    if (!dotted.empty()) {
        in_addr a;
        inet_pton(AF_INET, dotted.c_str(), &a);
        address_ = a.s_addr;
        port_ = htons(static_cast<uint16_t>(port));
        const int fd = socket_.load();
        const unsigned char t = static_cast<unsigned char>(ttl & 0xff);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof t);
        const uint32_t host = ntohl(a.s_addr);
        if (host >= 0xE0000100u && host <= 0xEFFFFFFFu) {  // 224.0.1.0 to 239.255.255.255
            ip_mreq m{};
            m.imr_multiaddr = a;
            m.imr_interface.s_addr = htonl(INADDR_ANY);
            setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
        } else {
            const int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        }
    }
    if (thread_) thread_->detach();  // one left by the last stop ends by itself
    // Raised before the new thread exists, so that the thread gets a number no earlier one holds.
    const uint64_t generation = ++generation_;
    run_ = true;
    thread_state_ = std::make_shared<thread_state>();
    const int fd = socket_.load();
    auto state = thread_state_;
    thread_ = std::make_shared<push_thread>([this, fd, generation, state] { run(fd, generation, state); });
    { guard g(queue_lock_); }
    signal_.notify_all();  // ends a thread left by an earlier pass
}

void udp_sender::send_to(int fd, const uint8_t* bytes, uint64_t length) {
    if (fd <= 0 || !has_destination()) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address_.load();
    to.sin_port = port_.load();
    sendto(fd, bytes, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void udp_sender::push(const uint8_t* bytes, int length) {
    // Unpaced data bypasses the queue and the thread altogether.
    if (flow_kbps_.load() <= 0) {
        send_to(socket_.load(), bytes, length > 0 ? static_cast<uint64_t>(length) : 0);
        return;
    }
    // A full queue drops the new datagram and keeps the older ones.
    if (queued() >= queue_limit) return;
    tuft::shared_buffer b;
    if (!b.assign(bytes, length > 0 ? static_cast<uint64_t>(length) : 0)) return;  // no room: dropped
    bool was_empty;
    {
        guard g(queue_lock_);
        was_empty = queue_.empty();
        queue_.push_back(b);
    }
    // Only a thread waiting for the queue needs waking; one pacing a
    // datagram wakes at its deadline. All of them: a thread left by an
    // earlier pass may wait too.
    if (was_empty) signal_.notify_all();
}

size_t udp_sender::queued() {
    guard g(queue_lock_);
    return queue_.size();
}

// The lock covers only the removal, so push() is not held up by the system call. Returns the bytes
// taken, which the pacer counts, or 0 for an empty queue.
uint64_t udp_sender::send_next(int fd) {
    tuft::shared_buffer b;
    {
        guard g(queue_lock_);
        if (queue_.empty()) return 0;
        b = queue_.front();
        queue_.pop_front();
    }
    send_to(fd, b.data(), b.size());
    return b.size();
}

udp_pacer udp_sender::pacer() {
    std::lock_guard<std::mutex> l(pacer_lock_);
    return pacer_;
}

// Stops before closing: the thread must never send on a descriptor number
// that another connection may be given once it is closed. A thread that
// outlives its join keeps the socket and closes it when it ends.
void udp_sender::stop() {
    run_ = false;
    { guard g(queue_lock_); }
    // Taking the lock after clearing run_ means a waiter has either seen the change or is already
    // asleep, so this wake-up cannot be missed.
    signal_.notify_all();
    bool ended = true;
    if (thread_ && thread_->joinable()) ended = thread_->join_for(join_limit_ms);
    if (!ended) {
        puts("udp_sender_thread is running");
        thread_->detach();
        std::lock_guard<std::mutex> l(thread_state_->lock);
        // The thread may have ended between the timeout and this lock. Then it can no longer close
        // the socket, so ownership stays here and the close below does it.
        if (!thread_state_->ended) {
            thread_state_->owns_socket = true;
            socket_ = -1;
        }
    }
    thread_.reset();
    const int fd = socket_.exchange(-1);
    if (fd > 0) ::close(fd);
}

void udp_sender::run(int fd, uint64_t generation, std::shared_ptr<thread_state> state) {
    ignore_sigpipe();
    set_thread_name("udp_sender");
    prctl(PR_SET_TIMERSLACK, timer_slack_ns, 0, 0, 0);
    // The wall clock, as the windows have always measured; the pacer copes
    // with it being set back.
    auto now = [] { return static_cast<uint64_t>(now_us()); };
    // A private copy, so pacing needs no lock. It carries the rate windows of the previous pass,
    // so a quick restart still counts what was sent just before.
    udp_pacer pacer = this->pacer();
    // With 7 packets per datagram at 10000 kbps, the interval is 7 * 1504000 / 10000 = 1052, less
    // 100, so 952 us.
    pacer.start(flow_kbps_.load(), config_system().ts_once);
    printf("flow_kbps:%d\n", pacer.flow_kbps());
    printf("interval_us:%d\n", static_cast<int>(pacer.interval_us()));

    std::unique_lock<std::recursive_mutex> l(queue_lock_);
    while (current(generation)) {
        if (queue_.empty()) {
            signal_.wait(l, [&] { return !queue_.empty() || !current(generation); });
            continue;
        }
        l.unlock();
        bool stopped = false;
        for (uint64_t t = now(); !pacer.may_send(t); t = now()) {
            // At least 1 us, so the loop does not spin on a zero wait. A wait of 250000 us is
            // slept as 100000, 100000 and 50000, with the clock read anew each time.
            const uint64_t wait = std::min(std::max<uint64_t>(pacer.wait_us(t), 1), longest_sleep_us);
            l.lock();
            // The predicate ignores the queue, so a push cannot cut the pacing short; only the end
            // of this pass does.
            stopped = signal_.wait_for(l, std::chrono::microseconds(wait), [&] { return !current(generation); });
            l.unlock();
            if (stopped) break;
        }
        if (!stopped) pacer.sent(send_next(fd), now());
        l.lock();
    }
    // Only the newest thread may discard what is left; an older one would throw away datagrams
    // queued for its successor.
    if (generation_.load() == generation) queue_.clear();
    l.unlock();
    {
        std::lock_guard<std::mutex> p(pacer_lock_);
        if (generation_.load() == generation) pacer_ = pacer;
    }
    unregister_thread(false);
    std::lock_guard<std::mutex> e(state->lock);
    // Set under the same lock stop() uses to hand over the socket, so exactly one side closes it.
    state->ended = true;
    if (state->owns_socket) ::close(fd);
}

// Loopback TCP stand-ins for push servers: a listener, a closed port, and a
// "black hole" whose accept queue is full so that new connections hang.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class loopback_listener {
public:
    explicit loopback_listener(int backlog = 16) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        listen(fd_, backlog);
    }
    ~loopback_listener() {
        for (int c : clients_) close(c);
        close(fd_);
    }
    int port() const { return port_; }
    // True when a connection waits to be accepted (within `ms`).
    bool pending(int ms) {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }
    // Fills the accept queue: connects until a connection no longer
    // completes, so the kernel drops further connection requests.
    bool fill_accept_queue() {
        for (int i = 0; i < 16; ++i) {
            const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            clients_.push_back(c);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port_));
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{c, POLLOUT, 0};
            if (poll(&p, 1, 300) == 0) return true;
        }
        return false;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> clients_;
};

// A loopback port with nobody listening.
inline int closed_loopback_port() {
    loopback_listener l;
    return l.port();
}

// A UDP socket on 127.0.0.1 that collects datagrams on a thread of its own.
class udp_receiver {
public:
    udp_receiver() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int size = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~udp_receiver() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    // Waits until `n` datagrams came (the limit only guards a hang).
    bool wait_count(size_t n, int seconds = 20) {
        std::unique_lock<std::mutex> l(lock_);
        return cv_.wait_for(l, std::chrono::seconds(seconds), [&] { return sizes_.size() >= n; });
    }
    std::vector<size_t> sizes() {
        std::lock_guard<std::mutex> l(lock_);
        return sizes_;
    }
    // Arrival times (steady clock, microseconds) of the datagrams.
    std::vector<int64_t> times() {
        std::lock_guard<std::mutex> l(lock_);
        return times_;
    }
    std::vector<std::vector<uint8_t>> datagrams() {
        std::lock_guard<std::mutex> l(lock_);
        return data_;
    }

private:
    void loop() {
        std::vector<uint8_t> buf(65536);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
            if (n < 0) continue;
            const int64_t t = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
            {
                std::lock_guard<std::mutex> l(lock_);
                sizes_.push_back(static_cast<size_t>(n));
                times_.push_back(t);
                data_.emplace_back(buf.begin(), buf.begin() + n);
            }
            cv_.notify_all();
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<size_t> sizes_;
    std::vector<int64_t> times_;
    std::vector<std::vector<uint8_t>> data_;
};

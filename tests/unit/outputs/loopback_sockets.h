// Loopback TCP stand-ins for push servers: a listener, a closed port, and a
// "black hole" whose accept queue is full so that new connections hang.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

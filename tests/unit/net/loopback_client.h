// Small blocking TCP client for tests against servers on loopback.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace testnet {

inline int connect_to(int port, int rcvbuf = 0) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

inline bool send_all(int s, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(s, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads until `enough` says so, the peer closes, or nothing arrives for
// `quiet_ms` (a guard against hanging, not a measurement).
inline std::string read_until(int s, const std::function<bool(const std::string&)>& enough,
                              int quiet_ms = 5000) {
    std::string got;
    char buf[65536];
    while (!enough(got)) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, quiet_ms) <= 0) break;
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

inline std::string read_bytes(int s, size_t count) {
    return read_until(s, [count](const std::string& g) { return g.size() >= count; });
}

// Reads until the peer closes; true when it did.
inline bool read_to_close(int s, std::string* got = nullptr, int quiet_ms = 5000) {
    char buf[65536];
    for (;;) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, quiet_ms) <= 0) return false;
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) return true;
        if (got) got->append(buf, static_cast<size_t>(n));
    }
}

// Waits for a condition that other threads make true (bounded guard).
inline bool eventually(const std::function<bool()>& condition, int limit_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A port that was free a moment ago.
inline int free_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

}  // namespace testnet

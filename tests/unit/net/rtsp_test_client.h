// Test peers of the RTSP server on loopback: a control connection that reads
// replies and interleaved frames, and UDP receivers.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "unit/net/loopback_client.h"

namespace rtsptest {

struct reply {
    std::string head, body;
    int status = 0;
};

class control {
public:
    explicit control(int port) : s_(testnet::connect_to(port)) {}
    ~control() { shut(); }
    control(const control&) = delete;
    control& operator=(const control&) = delete;
    bool connected() const { return s_ >= 0; }
    int fd() const { return s_; }
    // Bytes received but not yet taken as a reply or frame.
    size_t pending() const { return pending_.size(); }
    void shut() {
        if (s_ >= 0) ::close(s_);
        s_ = -1;
    }

    bool send(const std::string& text) { return testnet::send_all(s_, text); }
    // Sends the request and reads its reply (skipping interleaved frames).
    reply ask(const std::string& request) {
        send(request);
        return next_reply();
    }
    reply next_reply() {
        reply r;
        for (;;) {
            drop_frames();
            size_t end = pending_.find("\r\n\r\n");
            if (end != std::string::npos && pending_[0] != '$') {
                size_t at = pending_.find("Content-Length: ");
                size_t length = at != std::string::npos && at < end ? strtoul(pending_.c_str() + at + 16, nullptr, 10) : 0;
                if (pending_.size() >= end + 4 + length) {
                    r.head = pending_.substr(0, end + 4);
                    r.body = pending_.substr(end + 4, length);
                    r.status = atoi(r.head.c_str() + 9);
                    pending_.erase(0, end + 4 + length);
                    return r;
                }
            }
            if (!more()) return r;
        }
    }
    // The next interleaved frame: channel and payload; false when none came.
    bool next_frame(int& channel, std::string& payload) {
        for (;;) {
            if (pending_.size() >= 4 && pending_[0] == '$') {
                size_t n = (uint8_t(pending_[2]) << 8 | uint8_t(pending_[3])) + 4;
                if (pending_.size() >= n) {
                    channel = uint8_t(pending_[1]);
                    payload = pending_.substr(4, n - 4);
                    pending_.erase(0, n);
                    return true;
                }
            }
            if (!more()) return false;
        }
    }
    std::vector<std::pair<int, std::string>> skipped;  // frames passed over by next_reply

private:
    void drop_frames() {
        while (pending_.size() >= 4 && pending_[0] == '$') {
            size_t n = (uint8_t(pending_[2]) << 8 | uint8_t(pending_[3])) + 4;
            if (pending_.size() < n) return;
            skipped.emplace_back(uint8_t(pending_[1]), pending_.substr(4, n - 4));
            pending_.erase(0, n);
        }
    }
    bool more() {
        pollfd p{s_, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;  // guard against a hang only
        char buf[65536];
        ssize_t n = recv(s_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending_.append(buf, size_t(n));
        return true;
    }

    int s_;
    std::string pending_;
};

class udp_rx {
public:
    // Bound to 127.0.0.1 and `port` (0: any free port).
    explicit udp_rx(int port = 0) {
        s_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        ok_ = bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~udp_rx() { ::close(s_); }
    udp_rx(const udp_rx&) = delete;
    udp_rx& operator=(const udp_rx&) = delete;
    bool ok() const { return ok_; }
    int port() const { return port_; }
    int fd() const { return s_; }
    // Every datagram already queued (loopback delivers inside sendto, so
    // what was sent before the call is there), with its source port.
    std::vector<std::pair<int, std::string>> queued() {
        std::vector<std::pair<int, std::string>> out;
        char buf[65536];
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(s_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) return out;
            out.emplace_back(ntohs(from.sin_port), std::string(buf, size_t(n)));
        }
    }

private:
    int s_ = -1;
    int port_ = 0;
    bool ok_ = false;
};

// A first port p such that p..p+count-1 are all free for UDP on loopback.
inline int free_udp_ports(int count) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        udp_rx first;
        int p = first.port();
        if (p + count > 65535) continue;
        bool all = true;
        for (int i = 1; i < count && all; ++i) {
            udp_rx next(p + i);
            all = next.ok();
        }
        if (all) return p;
    }
    return -1;
}

}  // namespace rtsptest

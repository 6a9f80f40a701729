/*
 * Sends one ICMP echo request on a raw socket and waits for its reply until a time limit.
 * icmp_ping returns 0 for a reply, -1 when the send failed or no reply came in time, -2 when the
 * host has no IPv4 address to use and -3 when the socket cannot be opened. Other ICMP traffic
 * arrives on the same socket, so each packet passes through is_our_reply and the rest are dropped.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "device/ping_check.h"

// Words are added in memory order, so the result is stored without a byte swap. Carries are folded
// back in: 0xffff + 0x0002 = 0x10001 folds to 0x0002, and the result is 0xfffd.
uint16_t inet_checksum(const void* bytes, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint32_t sum = 0;
    for (; length > 1; p += 2, length -= 2) {
        uint16_t word;
        memcpy(&word, p, 2);
        sum += word;
    }
    if (length == 1) {
        uint16_t last = 0;
        memcpy(&last, p, 1);  // the first byte of a padded word
        sum += last;
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

namespace {

// Monotonic, so setting the wall clock does not stretch or cut a wait.
int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Identifier per probe: other probes of this process, other programs' pings
// and our own request on loopback all reach a raw socket.
uint16_t next_identifier() {
    static std::atomic<uint32_t> counter{0};
    return static_cast<uint16_t>((static_cast<uint32_t>(getpid()) * 2654435761u) ^ (counter.fetch_add(1) * 40503u));
}

bool is_our_reply(const uint8_t* data, ssize_t n, const sockaddr_in& from, const sockaddr_in& target,
                  uint16_t id, uint16_t seq) {
    if (n < static_cast<ssize_t>(sizeof(struct ip))) return false;
    // The low four bits give the IP header length in 32-bit words: 5 means 20 bytes, so at least
    // 28 are needed with the ICMP header.
    const size_t header = static_cast<size_t>(data[0] & 0x0f) * 4;
    if (header < 20 || n < static_cast<ssize_t>(header + 8)) return false;
    if (from.sin_addr.s_addr != target.sin_addr.s_addr) return false;
    struct icmphdr icmp;
    memcpy(&icmp, data + header, sizeof icmp);
    return icmp.type == ICMP_ECHOREPLY && icmp.code == 0 && icmp.un.echo.id == htons(id) &&
           icmp.un.echo.sequence == htons(seq);
}

}  // namespace

int icmp_ping(const char* host, int limit_ms) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    struct addrinfo* found = nullptr;
    if (!host || getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return -2;
    sockaddr_in target;
    memcpy(&target, found->ai_addr, sizeof target);
    freeaddrinfo(found);

    int fd = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return -3;

    static std::atomic<uint16_t> sequence{0};
    const uint16_t id = next_identifier(), seq = sequence.fetch_add(1);
    uint8_t request[48] = {};
    struct icmphdr* h = reinterpret_cast<struct icmphdr*>(request);
    h->type = ICMP_ECHO;
    h->code = 0;
    h->un.echo.id = htons(id);
    h->un.echo.sequence = htons(seq);
    // Computed last, over the filled request with the checksum field still zero.
    h->checksum = inet_checksum(request, sizeof request);

    int result = -1;
    const int64_t start = now_ms();
    if (sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) ==
        static_cast<ssize_t>(sizeof request)) {
        for (;;) {
            // Recomputed each round, so unrelated packets or an interrupted poll cannot extend the
            // limit.
            const int64_t left = limit_ms - (now_ms() - start);
            if (left <= 0) break;
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            uint8_t reply[1024];
            sockaddr_in from;
            socklen_t from_length = sizeof from;
            ssize_t n = recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
            if (n > 0 && is_our_reply(reply, n, from, target, id, seq)) {
                result = 0;
                break;
            }
        }
    }
    close(fd);
    return result;
}

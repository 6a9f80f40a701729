// Datagrams gathered for one UDP socket and sent with as few sendmmsg calls
// as the kernel allows. The bytes are not copied: they must stay valid until
// send() returns.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class udp_batch {
public:
    void add(const uint8_t* bytes, size_t length, const sockaddr_in& to) { entries_.push_back({bytes, length, to}); }
    size_t size() const { return entries_.size(); }
    // Sends every gathered datagram from `socket` without waiting, then
    // forgets them. A datagram the socket refuses (its buffer full) is
    // dropped, as a non-blocking sendto would drop it; the rest still go.
    // Returns the number sent.
    size_t send(int socket);

private:
    struct entry {
        const uint8_t* bytes;
        size_t length;
        sockaddr_in to;
    };
    std::vector<entry> entries_;
    std::vector<mmsghdr> messages_;
    std::vector<iovec> parts_;
};

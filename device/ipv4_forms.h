// The two numeric forms of an IPv4 address, as types that do not mix.
#pragma once
#include <cstdint>

// Host form: the first dotted part in the most significant byte.
struct ipv4_host {
    uint32_t value = 0;
    bool operator==(ipv4_host o) const { return value == o.value; }
    bool operator!=(ipv4_host o) const { return value != o.value; }
};

// Socket form: network byte order, as socket addresses and the interface
// ioctls carry it.
struct ipv4_socket {
    uint32_t value = 0;
    bool operator==(ipv4_socket o) const { return value == o.value; }
    bool operator!=(ipv4_socket o) const { return value != o.value; }
};

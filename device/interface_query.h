// The interface ioctls behind one seam: the real queries in the program, a
// fake in unit tests, so address and MAC rules can be tested without an
// interface at a given address.
#pragma once
#include <memory>

#include "device/ipv4_forms.h"

class interface_query {
public:
    virtual ~interface_query() = default;
    virtual bool mac(const char* name, unsigned char out[6]) = 0;
    virtual bool ipv4(const char* name, ipv4_socket& out) = 0;
    virtual bool netmask(const char* name, ipv4_socket& out) = 0;
    virtual bool broadcast(const char* name, ipv4_socket& out) = 0;
};

// The queries in use (the real ioctls unless a test installed others).
std::shared_ptr<interface_query> interface_queries();
// Installs queries (null restores the real ones); returns the previous ones.
std::shared_ptr<interface_query> set_interface_query(std::shared_ptr<interface_query> q);

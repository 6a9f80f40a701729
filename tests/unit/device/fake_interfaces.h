// Interfaces for unit tests: addresses and MACs as a test sets them.
#pragma once
#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "device/interface_query.h"

// A query returns false and leaves out untouched when the name is not in table or its entry lacks
// the value asked for, so a test fills in only what it needs.
class fake_interfaces : public interface_query {
public:
    struct entry {
        bool has_mac = false;
        unsigned char mac[6] = {0};
        std::string ip, netmask, broadcast;  // empty: none
    };
    std::map<std::string, entry> table;

    bool mac(const char* name, unsigned char out[6]) override {
        auto it = table.find(name);
        if (it == table.end() || !it->second.has_mac) return false;
        std::memcpy(out, it->second.mac, 6);
        return true;
    }
    bool ipv4(const char* name, ipv4_socket& out) override { return get(name, &entry::ip, out); }
    bool netmask(const char* name, ipv4_socket& out) override { return get(name, &entry::netmask, out); }
    bool broadcast(const char* name, ipv4_socket& out) override { return get(name, &entry::broadcast, out); }

private:
    // The pointer to member picks which of the three strings is read, so the address queries share
    // one lookup. Text that inet_pton does not accept, such as "10.0.0", counts as no address.
    bool get(const char* name, std::string entry::*field, ipv4_socket& out) {
        auto it = table.find(name);
        if (it == table.end() || (it->second.*field).empty()) return false;
        in_addr a;
        if (inet_pton(AF_INET, (it->second.*field).c_str(), &a) != 1) return false;
        out.value = a.s_addr;
        return true;
    }
};

// Installs fake interfaces for the lifetime of the guard.
class scoped_fake_interfaces {
public:
    // fake_ is declared before previous_, so it is already built when set_interface_query receives
    // it.
    scoped_fake_interfaces() : fake_(std::make_shared<fake_interfaces>()), previous_(set_interface_query(fake_)) {}
    ~scoped_fake_interfaces() { set_interface_query(previous_); }
    fake_interfaces* operator->() { return fake_.get(); }
    // A new name gets an empty entry, for which the queries still fail.
    fake_interfaces::entry& operator[](const std::string& name) { return fake_->table[name]; }

private:
    std::shared_ptr<fake_interfaces> fake_;
    std::shared_ptr<interface_query> previous_;
};

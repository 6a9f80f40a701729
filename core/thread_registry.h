// Thread names: the kernel's name of a thread and the registry that the
// "/threads" request renders.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class thread_registry {
public:
    struct entry {
        std::string name;
        int32_t pid = 0;
        int32_t tid = 0;
    };

    static thread_registry& instance();

    // Records the calling thread unless it is recorded already (the first name
    // stays); a counted registration adds one connection either way.
    void add(const std::string& name, bool counted);
    // Drops the calling thread's entry; a counted one also drops a connection.
    void remove(bool counted);

    int32_t connections() const;
    std::map<int32_t, entry> entries() const;
    // Builds the "/threads" document while holding the lock.
    std::string list_xml() const;

private:
    mutable std::recursive_mutex lock_;
    std::map<int32_t, entry> entries_;
    int32_t connections_ = 0;
};

// Sets the kernel name (first 15 characters kept) and registers the thread.
void set_thread_name(const char* name);
// `prefix` followed by `number` in decimal, e.g. "mt2st_" and a port, or
// "tcp_" and the peer's IPv4 address; counted registrations are connections.
void set_thread_name(const char* prefix, uint32_t number, bool counted);
// Last call of every thread body that registered, with the same `counted`.
void unregister_thread(bool counted);
std::string thread_list_xml();

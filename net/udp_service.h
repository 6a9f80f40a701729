// What the two UDP responders ("discover", "broadcast") share: their socket
// and their one worker thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/thread/thread.hpp>

// An IPv4 UDP socket (close-on-exec) with SO_REUSEADDR, bound to every
// address at `port`; -1 when it cannot be opened or bound.
int open_bound_udp_socket(uint16_t port);

// One worker thread: started once, joined by a test's stop.
class service_thread {
public:
    // Starts `body` unless the thread runs already; false then.
    bool start(std::function<void()> body);
    // Waits for the thread started last (the caller has told it to end).
    void join();

private:
    std::mutex lock_;
    std::shared_ptr<boost::thread> thread_;
};

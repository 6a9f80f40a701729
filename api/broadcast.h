// LAN search responder on UDP port 34462 (thread "broadcast").
#pragma once
#include <atomic>
#include <mutex>

#include "api/lan_search.h"
#include "net/udp_service.h"

class broadcast {
public:
    static broadcast& instance();

    // Sets the running flag and starts the thread unless it runs.
    void start();
    // Clears the flag and waits for the thread (tests; the program never
    // stops it).
    void stop();

    void run();
    // Serves one datagram (or a one-second wait); false when the socket must
    // be reopened.
    bool handle_packet(int sock);

private:
    broadcast() = default;

    std::atomic<bool> running_{false};
    std::mutex start_lock_;
    service_thread thread_;
};

void start_broadcast();
// The settings the protocol reports and matches against.
lan_search_state lan_search_current_state();
// Prints the new values, stores and saves them, then reboots the appliance.
void apply_lan_set_request(const lan_search_decision& d);

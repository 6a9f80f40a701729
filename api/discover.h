// WS-Discovery responder: answers ONVIF probes on 239.255.255.250:3702 with
// the address of the device service (thread "discover").
#pragma once
#include <atomic>
#include <mutex>
#include <string>

#include "net/udp_service.h"

class discover {
public:
    static discover& instance();

    // Starts the thread unless it runs.
    void start();
    // Makes the thread close its socket and open a new one.
    void restart() { running_.store(false); }
    // Ends the thread and waits for it (tests; the program never stops it).
    void stop();

    void run();
    // Serves one datagram (or a one-second wait); false when the socket must
    // be reopened.
    bool handle_probe(int sock, const std::string& wired_identity, const std::string& wifi_identity);

private:
    discover() = default;

    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::mutex start_lock_;
    service_thread thread_;
};

void start_discover();
// After a change of addresses: reopen the socket (and so the membership).
void restart_discover();

// Connectivity check: how far the appliance reaches (web hosts by name, DNS
// servers by address, the current gateway), on its own short-lived thread.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class dhcp_lease_monitor;

// What a check tries, in order. Tests replace the table with hosts of their
// own network.
struct ping_targets {
    std::vector<std::string> web_hosts;
    std::vector<std::string> dns_servers;
    int host_pause_ms = 200;  // between two web hosts
    int dns_pause_ms = 300;   // between two DNS servers
};
ping_targets default_ping_targets();
ping_targets current_ping_targets();
void set_ping_targets(const ping_targets& targets);

// Status of "ping <host> -4 -c 2 -W 2" (0: it answered); a host that is no
// host name or IPv4 address counts as failed without a command.
int ping_host(const std::string& host);
int ping_host_names(const ping_targets& targets);
int ping_dns_servers(const ping_targets& targets);
// 0 when the monitor's current gateway answers; -1 otherwise, without a probe
// when there is no gateway text.
int ping_gateway(dhcp_lease_monitor& monitor);

class ping_status {
public:
    explicit ping_status(dhcp_lease_monitor& monitor);
    // Waits for a running check.
    ~ping_status();
    ping_status(const ping_status&) = delete;
    ping_status& operator=(const ping_status&) = delete;

    // Starts a check unless one still runs; a finished one is joined first
    // ("ping done <count>").
    void start();
    // -1 before the first finished check; then 1 names, 2 DNS servers,
    // 3 gateway, 4 nothing.
    int value() const { return status_.load(); }

private:
    void run();
    dhcp_lease_monitor& monitor_;
    std::atomic<int32_t> status_{-1};
    std::atomic<bool> finished_{false};
    int32_t count_ = 0;
    std::thread thread_;
};

// The process-wide check, created on first use; started by the timer.
void start_ping_check();
int ping_status_value();

// Echo request to the host's first IPv4 address over a raw ICMP socket:
// 0 when its echo reply (same identifier and sequence) came within
// `limit_ms`, -1 when not, -2 when the name does not resolve, -3 when no raw
// socket can be opened.
int icmp_ping(const char* host, int limit_ms);
// RFC 1071 checksum, in the byte order it is stored in the packet.
uint16_t inet_checksum(const void* bytes, size_t length);

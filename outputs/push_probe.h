// Small network operations of the push outputs: whether a push URL's server
// accepts a TCP connection, name resolution for the UDP sender.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

// The server a push URL names.
struct push_server {
    std::string host;
    int port = 0;  // the scheme's default when the URL gives none
};
// Takes "rtmp://", "rtmps://", "rtmpt://" (port 1935) and "rtsp://" (554)
// at the start of the URL in any case; user information before "@" is
// dropped. False when the URL names no server.
bool parse_push_url(const char* url, push_server& server);

// What a probe depends on besides the URL.
struct push_probe_context {
    int32_t uptime = 0;         // seconds since the program started
    bool modem_blocks = false;  // the route is a modem that is not online yet
    // The probe gives up as soon as this clears (none: never).
    const std::atomic<bool>* running = nullptr;
    int limit_ms = 3000;  // longest wait for the connection
};
// The context from the running system.
push_probe_context push_probe_context_now(const std::atomic<bool>* running);

// True when a TCP connection to the URL's server succeeded; nothing is sent.
// Never in the program's first 25 seconds.
bool probe_push_url(const char* url);
bool probe_push_url(const char* url, const push_probe_context& context);

// The first IPv4 address of a host name as dotted text; empty when it does
// not resolve. A dotted address comes back unchanged.
std::string resolve_host_ipv4(const char* host);

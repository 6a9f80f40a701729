/*
 * Finds out whether a push server can be reached by making one TCP connection and closing it
 * again. A probe first checks its context (modem state and uptime), then parses host and port from
 * the URL, resolves the host to IPv4 and waits for a non-blocking connect. The stop flag is looked
 * at only during that wait, so name resolution can still hold up the calling thread.
 * resolve_host_ipv4 is separate and does not depend on the context.
 */
#include "outputs/push_probe.h"

#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/config_records.h"
#include "core/ignore_sigpipe.h"
#include "core/time_utils.h"
#include "device/modem.h"

namespace {

struct scheme {
    const char* prefix;
    int port;
};
const scheme schemes[] = {{"rtmp://", 1935}, {"rtmps://", 1935}, {"rtmpt://", 1935}, {"rtsp://", 554}};

// Waits for a non-blocking connect in short steps so that a stop is seen
// at once; true when the connection was made.
bool connect_within(int fd, const sockaddr* address, socklen_t length, const push_probe_context& context) {
    if (connect(fd, address, length) == 0) return true;
    if (errno != EINPROGRESS) return false;
    constexpr int step_ms = 50;
    // Time is counted in steps, not measured: 3000 ms means at most 60 polls of 50 ms. A poll
    // interrupted by a signal counts as a full step.
    for (int waited = 0; waited < context.limit_ms; waited += step_ms) {
        if (context.running && !context.running->load()) return false;
        pollfd p{fd, POLLOUT, 0};
        const int n = poll(&p, 1, step_ms);
        if (n < 0 && errno != EINTR) return false;
        if (n > 0) {
            // A socket also becomes ready when the connect failed; only SO_ERROR tells the two
            // apart.
            int error = 0;
            socklen_t size = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
            return error == 0;
        }
    }
    return false;
}

}  // namespace

bool parse_push_url(const char* url, push_server& server) {
    if (!url || !*url) return false;
    const scheme* found = nullptr;
    for (const auto& s : schemes) {
        if (strncasecmp(url, s.prefix, strlen(s.prefix)) == 0) {
            found = &s;
            break;
        }
    }
    if (!found) return false;
    std::string authority = url + strlen(found->prefix);
    authority = authority.substr(0, authority.find('/'));
    if (authority.empty()) return false;
    const size_t at = authority.find('@');
    // User information must go before the search for a colon, since it may hold one itself:
    // "user:pw@host:1936" becomes "host:1936", then host "host" and port 1936.
    if (at != std::string::npos) authority.erase(0, at + 1);
    server.port = found->port;
    const size_t colon = authority.find(':');
    if (colon != std::string::npos) {
        const std::string port = authority.substr(colon + 1);
        authority.erase(colon);
        if (!port.empty()) {
            const long p = strtol(port.c_str(), nullptr, 10);
            // A number outside the range of int becomes -1, and text without digits gives 0;
            // probe_push_url refuses both. A bare "host:" keeps the scheme's default port.
            server.port = p < INT_MIN || p > INT_MAX ? -1 : static_cast<int>(p);
        }
    }
    server.host = authority;
    return !server.host.empty();
}

push_probe_context push_probe_context_now(const std::atomic<bool>* running) {
    push_probe_context c;
    c.uptime = uptime_seconds();
    auto& sys = config_system();
    // The modem blocks a probe only when it is present, enabled and not online.
    c.modem_blocks = sys.g4_dev_exist && sys.g4_enable && !modem_online();
    c.running = running;
    return c;
}

bool probe_push_url(const char* url) { return probe_push_url(url, push_probe_context_now(nullptr)); }

bool probe_push_url(const char* url, const push_probe_context& context) {
    if (context.modem_blocks) return false;
    // An uptime of 24 is refused and 25 passes. Returning here also avoids the name lookup.
    if (context.uptime <= 24) return false;
    push_server server;
    if (!parse_push_url(url, server)) return false;
    printf("push:%s,%d\n", server.host.c_str(), server.port);
    // Without this check the cast to 16 bits below would wrap, for example 65536 to port 0.
    if (server.port < 1 || server.port > 65535) return false;
    ignore_sigpipe();

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(server.host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    sockaddr_in address;
    // The AF_INET hint makes the result a sockaddr_in. It is copied because the list is freed
    // next, and its port is filled in afterwards since no service was given to the lookup.
    memcpy(&address, found->ai_addr, sizeof address);
    freeaddrinfo(found);
    address.sin_port = htons(static_cast<uint16_t>(server.port));

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const bool connected = connect_within(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address, context);
    if (connected) shutdown(fd, SHUT_RDWR);
    close(fd);
    printf("closesocket %d\n", fd);
    return connected;
}

std::string resolve_host_ipv4(const char* host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host, nullptr, &hints, &found);
    if (rc != 0) {
        fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(rc));
        return std::string();
    }
    std::string result;
    for (addrinfo* a = found; a; a = a->ai_next) {
        // NI_NUMERICHOST formats the address itself instead of looking up a name for it. An entry
        // that fails is reported and the next one tried.
        char text[256];
        const int e = getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
        if (e == 0) {
            result = text;
            break;
        }
        fprintf(stderr, "error in getnameinfo: %s \n", gai_strerror(e));
    }
    freeaddrinfo(found);
    return result;
}

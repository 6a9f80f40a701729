/*
 * Answers ONVIF discovery probes from a background thread. run derives the two identities from the
 * MAC, then opens a socket and lets handle_probe serve it until a receive fails or running_ is
 * cleared. running_ belongs to one socket and stopping_ to the whole thread, so restart closes the
 * socket and joins the multicast group anew without ending the thread. Addresses and the ONVIF
 * switch are read for each datagram, the identities once per thread.
 */
#include "api/discover.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/ws_discovery_reply.h"
#include "core/config_records.h"
#include "core/file_utils.h"
#include "core/thread_registry.h"
#include "device/dhcp_leases.h"
#include "net/udp_service.h"

namespace {

constexpr uint16_t discovery_port = 3702;
constexpr const char* discovery_group = "239.255.255.250";

int open_discovery_socket() {
    int sock = open_bound_udp_socket(discovery_port);
    if (sock < 0) return -1;
    const system_config& sys = config_system();
    int buf = static_cast<int>(static_cast<uint32_t>(sys.udp_sock_buf_size));
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    // The option is passed as a single byte, so the low eight bits of the setting count: 300 would
    // give 44.
    unsigned char ttl = static_cast<unsigned char>(static_cast<uint32_t>(sys.udp_ttl) & 0xff);
    setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    ip_mreq group{};
    inet_pton(AF_INET, discovery_group, &group.imr_multiaddr);
    // INADDR_ANY leaves the choice of interface to the kernel at the time of joining, which is why
    // a change of addresses calls for a new membership.
    group.imr_interface.s_addr = htonl(INADDR_ANY);
    setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
    return sock;
}

}  // namespace

discover& discover::instance() {
    static discover d;
    return d;
}

void discover::start() {
    std::lock_guard<std::mutex> g(start_lock_);
    // Cleared before the thread starts, or a responder that was stopped earlier would leave its
    // loop at once.
    stopping_.store(false);
    thread_.start([this] { run(); });
}

void discover::stop() {
    stopping_.store(true);
    running_.store(false);
    thread_.join();
}

void discover::run() {
    set_thread_name("discover");
    const std::string mac = config_system().mac.get();
    const std::string wired = discover_uuid_wired(mac);
    const std::string wifi = discover_uuid_wifi(mac);
    while (!stopping_.load()) {
        // One second between sockets, in slices so that a stop is seen soon.
        for (int i = 0; i < 10 && !stopping_.load(); ++i) usleep(100 * 1000);
        if (stopping_.load()) break;
        int sock = open_discovery_socket();
        if (sock < 0) continue;
        running_.store(true);
        // handle_probe waits at most a second for a datagram, so a restart takes effect within
        // about that time even on a quiet network.
        while (running_.load() && handle_probe(sock, wired, wifi)) {
        }
        close(sock);
    }
    unregister_thread(false);
}

bool discover::handle_probe(int sock, const std::string& wired_identity, const std::string& wifi_identity) {
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return true;
    char data[4096];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(sock, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) return false;
    // An empty datagram is a datagram, not a socket failure: reopening for it
    // would let anyone keep the responder deaf.
    if (n == 0) return true;
    discovery_state s;
    s.onvif_enable = config_system().onvif_enable != 0u;
    // The datagram has already been taken from the queue, so probes that arrive while ONVIF is off
    // are dropped and not answered later.
    if (!s.onvif_enable) return true;
    s.wired_identity = wired_identity;
    s.wifi_identity = wifi_identity;
    s.wired_address = eth0_dhcp_address();
    s.wifi_address = dhcp_lease_monitor::instance().wifi_address();
    // Replies go straight to the asker's address and port, not to the group.
    for (const std::string& reply : discovery_replies(std::string(data, static_cast<size_t>(n)), s, random_message_id))
        sendto(sock, reply.data(), reply.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), from_len);
    return true;
}

void start_discover() { discover::instance().start(); }

void restart_discover() { discover::instance().restart(); }

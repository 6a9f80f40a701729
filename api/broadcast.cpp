/*
 * Answers LAN search datagrams from a background thread and carries out address changes they ask
 * for. run opens the socket and lets handle_packet serve one datagram at a time until a receive
 * fails, then opens a new one. The decision itself is made by lan_search_decide from the bytes and
 * a settings snapshot; handle_packet sends, logs or applies the result. The atomic running_ links
 * start and stop with both loops of the thread.
 */
#include "api/broadcast.h"

#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/config_records.h"
#include "core/thread_registry.h"
#include "device/shell_commands.h"
#include "net/udp_service.h"

namespace {

constexpr uint16_t lan_search_port = 34462;

int open_search_socket() {
    int sock = open_bound_udp_socket(lan_search_port);
    if (sock < 0) return -1;
    int one = 1;
    // Without this option the kernel refuses the second sendto in handle_packet, the one to
    // 255.255.255.255.
    setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    return sock;
}

}  // namespace

void apply_lan_set_request(const lan_search_decision& d) {
    printf("new ip:%s mask:%s gw:%s\n", d.new_ip.c_str(), d.new_netmask.c_str(), d.new_gateway.c_str());
    system_config& sys = config_system();
    sys.ip.set(d.new_ip);
    sys.netmask.set(d.new_netmask);
    sys.gateway.set(d.new_gateway);
    // The reboot loses what is held in memory, so the save has to come first.
    config_save();
    reboot_device();
}

lan_search_state lan_search_current_state() {
    const system_config& sys = config_system();
    lan_search_state s;
    s.unit_index = sys.unit_index;
    s.ip = sys.ip.get();
    s.netmask = sys.netmask.get();
    s.gateway = sys.gateway.get();
    s.mac = sys.mac.get();
    s.http_port = sys.http_port;
    s.rtsp_port = sys.rtsp_port;
    return s;
}

broadcast& broadcast::instance() {
    static broadcast b;
    return b;
}

void broadcast::start() {
    std::lock_guard<std::mutex> g(start_lock_);
    running_.store(true);
    thread_.start([this] { run(); });
}

void broadcast::stop() {
    running_.store(false);
    thread_.join();
}

void broadcast::run() {
    set_thread_name("broadcast");
    while (running_.load()) {
        // Ten slices of 100 ms pace the retries when the port cannot be opened, while a stop is
        // still noticed within about a tenth of a second.
        for (int i = 0; i < 10 && running_.load(); ++i) usleep(100 * 1000);
        if (!running_.load()) break;
        int sock = open_search_socket();
        if (sock < 0) continue;
        while (running_.load() && handle_packet(sock)) {
        }
        close(sock);
    }
    unregister_thread(false);
}

bool broadcast::handle_packet(int sock) {
    // A one-second wait instead of a blocking receive, so that a stop is seen.
    pollfd p{sock, POLLIN, 0};
    // A timeout and a poll error both keep the socket; a failed recvfrom is what makes run reopen
    // it.
    if (poll(&p, 1, 1000) <= 0) return true;
    uint8_t data[4096];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(sock, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) return false;
    if (n == 0) return true;  // an empty datagram is no socket failure
    lan_search_decision d = lan_search_decide(data, static_cast<size_t>(n), lan_search_current_state());
    if (!d.reply.empty()) {
        sendto(sock, d.reply.data(), d.reply.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), from_len);
        // The copy keeps the asker's port and changes the address alone, so an asker whose own
        // subnet does not match can still hear the reply.
        sockaddr_in all = from;
        all.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        sendto(sock, d.reply.data(), d.reply.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&all), sizeof all);
    } else if (!d.refused.empty()) {
        printf("lan search: set request refused (%s)\n", d.refused.c_str());
    } else if (d.apply) {
        apply_lan_set_request(d);
    }
    return true;
}

void start_broadcast() { broadcast::instance().start(); }

/*
 * Finds how far the network reaches by pinging web hosts, then DNS servers, then the gateway,
 * stopping at the first answer. ping_status runs this on its own thread, one check at a time: the
 * thread works on a copy of the targets, publishes the result and sets finished_ last, which
 * allows the next start to join it and begin another.
 */
#include "device/ping_check.h"

#include <ctype.h>
#include <resolv.h>
#include <stdio.h>
#include <time.h>

#include "core/leds.h"
#include "core/thread_registry.h"
#include "device/dhcp_leases.h"
#include "platform/command_runner.h"

namespace {

std::mutex g_targets_lock;

// Callers must hold g_targets_lock for as long as they use the reference.
ping_targets& targets_slot() {
    static ping_targets t = default_ping_targets();
    return t;
}

void pause_ms(int ms) {
    if (ms <= 0) return;
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    // An interrupted sleep leaves the remaining time in `left`, so the loop resumes it. 1250 ms
    // begins as 1 s and 250000000 ns.
    while (nanosleep(&left, &left) != 0) {
    }
}

// A host name or dotted address: letters, digits, '.' and '-', not starting
// with '-' (ping would take it for an option).
bool usable_host(const std::string& host) {
    // The host goes unquoted into a command line, so blanks and shell characters must be refused
    // as well. 253 is the longest host name DNS allows.
    if (host.empty() || host.size() > 253 || host[0] == '-') return false;
    for (unsigned char c : host)
        if (!isalnum(c) && c != '.' && c != '-') return false;
    return true;
}

}  // namespace

ping_targets default_ping_targets() {
    ping_targets t;
    t.web_hosts = {"www.baidu.com", "www.qq.com", "www.163.com", "www.bing.com", "www.apple.com", "www.google.com"};
    t.dns_servers = {"8.8.8.8", "8.8.4.4", "61.139.2.69", "114.114.114.114"};
    return t;
}

ping_targets current_ping_targets() {
    std::lock_guard<std::mutex> g(g_targets_lock);
    return targets_slot();
}

void set_ping_targets(const ping_targets& targets) {
    std::lock_guard<std::mutex> g(g_targets_lock);
    targets_slot() = targets;
}

int ping_host(const std::string& host) {
    if (!usable_host(host)) {
        printf("ping: \"%s\" is no host name or IPv4 address; not probed\n", host.c_str());
        return -1;
    }
    return commands()->run("ping " + host + " -4 -c 2 -W 2");
}

int ping_host_names(const ping_targets& targets) {
    for (size_t i = 0; i < targets.web_hosts.size(); ++i) {
        if (i > 0) {
            res_init();  // the lease script may have written new name servers
            pause_ms(targets.host_pause_ms);
        }
        if (ping_host(targets.web_hosts[i]) == 0) return 0;
    }
    return -1;
}

int ping_dns_servers(const ping_targets& targets) {
    for (size_t i = 0; i < targets.dns_servers.size(); ++i) {
        if (i > 0) pause_ms(targets.dns_pause_ms);
        if (ping_host(targets.dns_servers[i]) == 0) return 0;
    }
    return -1;
}

int ping_gateway(dhcp_lease_monitor& monitor) {
    const std::string gateway = monitor.default_gateway();
    if (gateway.empty()) return -1;
    return ping_host(gateway) == 0 ? 0 : -1;
}

ping_status::ping_status(dhcp_lease_monitor& monitor) : monitor_(monitor) {}

ping_status::~ping_status() {
    // Destroying a thread object that is still joinable would terminate the process.
    if (thread_.joinable()) thread_.join();
}

// thread_ and count_ have no lock, so calls must not overlap.
void ping_status::start() {
    if (thread_.joinable()) {
        if (!finished_.load()) return;  // still checking
        thread_.join();
        // count_ holds the checks started but not yet joined, so it is back at 0 when printed.
        --count_;
        printf("ping done %d\n", count_);
    }
    ++count_;
    // Must come before the thread is created; afterwards it could erase the mark of a check that
    // ended quickly.
    finished_ = false;
    thread_ = std::thread(&ping_status::run, this);
}

void ping_status::run() {
    set_thread_name("ping");
    const ping_targets targets = current_ping_targets();
    int result;
    if (ping_host_names(targets) == 0)
        result = 1;
    else if (ping_dns_servers(targets) == 0)
        result = 2;
    else if (ping_gateway(monitor_) == 0)
        result = 3;
    else
        result = 4;
    status_ = result;
    internet_led_hook(result);
    unregister_thread(false);
    // Must stay last: once it is set, start may join this thread, and the status is already in
    // place.
    finished_ = true;
}

namespace {
std::mutex g_instance_lock;
// Never destroyed: a check may still run when the process ends.
ping_status* g_instance = nullptr;

ping_status& instance() {
    std::lock_guard<std::mutex> g(g_instance_lock);
    if (!g_instance) g_instance = new ping_status(dhcp_lease_monitor::instance());
    return *g_instance;
}
}  // namespace

void start_ping_check() { instance().start(); }
int ping_status_value() { return instance().value(); }

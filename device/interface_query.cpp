/*
 * Reads an interface's MAC, addresses and link state through ioctls. The get_interface functions
 * take the current query object from a slot guarded by a mutex and call it after the lock is
 * released; their shared pointer keeps it alive even if set_interface_query replaces it meanwhile.
 * ethtool_link_detected does not use the slot and always asks the driver.
 */
#include "device/interface_query.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "device/ethernet.h"

namespace {

// One ioctl on a fresh datagram socket; -1 when the socket could not be
// opened, -2 when the ioctl failed, 0 with `req` filled.
int interface_ioctl(const char* name, unsigned long request, ifreq& req) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    memset(&req, 0, sizeof req);
    // At most 15 characters are copied, so the last byte zeroed above ends the name; a longer name
    // is cut.
    strncpy(req.ifr_name, name, 15);
    int rc = ioctl(fd, request, &req);
    close(fd);
    return rc < 0 ? -2 : 0;
}

// Copies the address out unchanged, in network byte order. It returns true so that callers can
// chain it after a successful ioctl.
bool address_of(const ifreq& req, ipv4_socket& out) {
    sockaddr_in a;
    memcpy(&a, &req.ifr_addr, sizeof a);
    out.value = a.sin_addr.s_addr;
    return true;
}

// The queries used by default. A failed address, netmask or broadcast query leaves `out`
// untouched; only the latter two print a message.
class ioctl_queries : public interface_query {
public:
    bool mac(const char* name, unsigned char out[6]) override { return read_interface_mac(name, out); }
    bool ipv4(const char* name, ipv4_socket& out) override {
        ifreq req;
        return interface_ioctl(name, SIOCGIFADDR, req) == 0 && address_of(req, out);
    }
    bool netmask(const char* name, ipv4_socket& out) override {
        ifreq req;
        int rc = interface_ioctl(name, SIOCGIFNETMASK, req);
        if (rc == -1) printf("Error: Get Local NETMASK Fail!(socket)\r\n");
        if (rc == -2) printf("Error: Get Local NETMASK Fail!(ioctl)\r\n");
        if (rc != 0) return false;
        sockaddr_in a;
        memcpy(&a, &req.ifr_netmask, sizeof a);
        out.value = a.sin_addr.s_addr;
        return true;
    }
    bool broadcast(const char* name, ipv4_socket& out) override {
        ifreq req;
        int rc = interface_ioctl(name, SIOCGIFBRDADDR, req);
        if (rc == -1) printf("Error: Get Local BROADADDR Fail!(socket)\r\n");
        if (rc == -2) printf("Error: Get Local BROADADDR Fail!(ioctl)\r\n");
        if (rc != 0) return false;
        sockaddr_in a;
        memcpy(&a, &req.ifr_broadaddr, sizeof a);
        out.value = a.sin_addr.s_addr;
        return true;
    }
};

// The lock and the slot are function-local statics, built on first use, so static initialisers in
// other places can already call them.
std::mutex& slot_lock() {
    static std::mutex m;
    return m;
}

std::shared_ptr<interface_query>& slot() {
    static std::shared_ptr<interface_query> q = std::make_shared<ioctl_queries>();
    return q;
}

}  // namespace

std::shared_ptr<interface_query> interface_queries() {
    std::lock_guard<std::mutex> g(slot_lock());
    return slot();
}

// The caller gets shared ownership of the previous queries and can pass them back to restore them.
std::shared_ptr<interface_query> set_interface_query(std::shared_ptr<interface_query> q) {
    std::lock_guard<std::mutex> g(slot_lock());
    auto previous = slot();
    slot() = q ? std::move(q) : std::make_shared<ioctl_queries>();
    return previous;
}

bool get_interface_mac(const char* name, unsigned char mac[6]) { return interface_queries()->mac(name, mac); }
bool get_interface_ipv4(const char* name, ipv4_socket& out) { return interface_queries()->ipv4(name, out); }
bool get_interface_netmask(const char* name, ipv4_socket& out) { return interface_queries()->netmask(name, out); }
bool get_interface_broadcast(const char* name, ipv4_socket& out) { return interface_queries()->broadcast(name, out); }

int ethtool_link_detected(const char* interface_name) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("Cannot get control socket");
        return 0;
    }
    // The driver writes its answer here through ifr_data, so this must live until the ioctl
    // returns.
    ethtool_value value{};
    value.cmd = ETHTOOL_GLINK;
    ifreq req;
    memset(&req, 0, sizeof req);
    strncpy(req.ifr_name, interface_name, 15);
    req.ifr_data = reinterpret_cast<char*>(&value);
    int rc = ioctl(fd, SIOCETHTOOL, &req);
    // close may overwrite errno, so it is kept for the test and the message below.
    int saved = errno;
    close(fd);
    if (rc < 0) {
        // A driver without link reporting gives 0 without a message; other errors are printed and
        // give 0 as well.
        if (saved != EOPNOTSUPP) {
            errno = saved;
            perror("Cannot get link status");
        }
        return 0;
    }
    char name[16] = {0};
    strncpy(name, interface_name, 15);
    printf("Link(%s) detected: %d\n", name, static_cast<int>(value.data));
    return static_cast<int>(value.data);
}

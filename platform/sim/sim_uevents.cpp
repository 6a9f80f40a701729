/*
 * Delivers kernel-style device events over socket pairs: the program reads one end, and send()
 * writes each event to the other end of the bound sockets. An event travels with its sender's port
 * id in front, which recvfrom() strips off and returns as the netlink sender address. Events come
 * from control lines through apply() and from the plug listener that register_sim_uevents()
 * installs on the disk table. One instance serves the whole process, and lock_ guards its tables,
 * flags and sequence number.
 */
#include "platform/sim/sim_uevents.h"

#include <errno.h>
#include <linux/netlink.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "platform/sim/sim_disks.h"

namespace {

int fail(int e) {
    errno = e;
    return -1;
}

// Device paths of the board's USB host and SD controller.
std::string device_path(const std::string& name) {
    // The disk is the first three characters of an sd name or the first seven of a card's: "sda1"
    // gives .../block/sda/sda1 and "mmcblk1p1" gives .../block/mmcblk1/mmcblk1p1.
    if (name.compare(0, 2, "sd") == 0) {
        std::string disk = name.substr(0, 3);
        std::string path = "/devices/platform/axi/ff9d0000.usb0/fe200000.dwc3/xhci-hcd.0.auto/usb1/1-1/1-1:1.0/"
                           "host0/target0:0:0/0:0:0:0/block/" + disk;
        return name == disk ? path : path + "/" + name;
    }
    std::string disk = name.substr(0, 7);  // mmcblkN
    std::string path = "/devices/platform/axi/ff170000.mmc/mmc_host/mmc1/mmc1:aaaa/block/" + disk;
    return name == disk ? path : path + "/" + name;
}

int uevent_factory(int domain, int type, int protocol) {
    return sim_uevents::instance().make_socket(domain, type, protocol);
}

}  // namespace

sim_uevents& sim_uevents::instance() {
    static std::shared_ptr<sim_uevents> u(new sim_uevents);
    return *u;
}

int sim_uevents::open(int) { return fail(ENODEV); }

int sim_uevents::make_socket(int domain, int type, int protocol) {
    if (domain != AF_NETLINK || protocol != NETLINK_KOBJECT_UEVENT) return -2;
    (void)type;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Tested after the family, so sockets of other kinds are still passed on with -2 while
        // this fault is set.
        if (socket_fail_) return fail(ENOBUFS);
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    {
        std::lock_guard<std::mutex> g(lock_);
        peers_[sv[0]] = sv[1];
    }
    board().adopt(sv[0], board().device("netlink:uevent"));
    return sv[0];
}

int sim_uevents::bind(int fd, const struct sockaddr* addr, socklen_t length) {
    if (!addr || length < sizeof(sockaddr_nl) || addr->sa_family != AF_NETLINK) return fail(EINVAL);
    const auto* nl = reinterpret_cast<const sockaddr_nl*>(addr);
    std::lock_guard<std::mutex> g(lock_);
    if (!peers_.count(fd)) return fail(EBADF);
    // Without this group bit the bind succeeds but the socket receives no events.
    if (nl->nl_groups & 1) bound_.insert(fd);
    return 0;
}

int sim_uevents::setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    std::lock_guard<std::mutex> g(lock_);
    if (!peers_.count(fd)) return fail(EBADF);
    // Other options are accepted without effect, so a buffer size asked for is not applied.
    if (level == SOL_SOCKET && name == SO_RCVBUFFORCE && rcvbufforce_refused_) return fail(EPERM);
    (void)value;
    (void)length;
    return 0;
}

ssize_t sim_uevents::recvfrom(int fd, void* buf, size_t count, int flags, struct sockaddr* from,
                              socklen_t* from_length) {
    // Each datagram of the pair carries the sender's port id first.
    std::vector<uint8_t> data(count + 4);
    ssize_t n = ::recv(fd, data.data(), data.size(), flags);
    if (n < 0) return n;
    if (n < 4) return fail(EAGAIN);
    uint32_t port = 0;
    memcpy(&port, data.data(), 4);
    // n counts the port id too: 34 bytes received are 30 for the caller. The four extra bytes of
    // the buffer leave the caller's full count for the event itself.
    size_t body = static_cast<size_t>(n) - 4;
    memcpy(buf, data.data() + 4, body);
    if (from && from_length) {
        sockaddr_nl nl;
        memset(&nl, 0, sizeof nl);
        nl.nl_family = AF_NETLINK;
        nl.nl_pid = port;
        nl.nl_groups = 1;
        // Copies no more than the caller's buffer holds, then reports the full address size, as
        // the kernel does.
        memcpy(from, &nl, std::min<size_t>(*from_length, sizeof nl));
        *from_length = sizeof nl;
    }
    return static_cast<ssize_t>(body);
}

ssize_t sim_uevents::recv(int fd, void* buf, size_t count, int flags) {
    return recvfrom(fd, buf, count, flags, nullptr, nullptr);
}

void sim_uevents::on_close(int fd) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = peers_.find(fd);
    if (it == peers_.end()) return;
    ::close(it->second);
    peers_.erase(it);
    bound_.erase(fd);
}

size_t sim_uevents::bound_sockets() const {
    std::lock_guard<std::mutex> g(lock_);
    return bound_.size();
}

void sim_uevents::send(uint32_t port_id, const std::string& header, const std::vector<std::string>& pairs) {
    // The header "add@/x" with the pair "A=b" makes 4 + 7 + 4 = 15 bytes, of which the receiver
    // sees the last 11.
    std::string msg(reinterpret_cast<const char*>(&port_id), 4);
    msg += header;
    msg.push_back('\0');
    for (const auto& p : pairs) {
        msg += p;
        msg.push_back('\0');
    }
    std::lock_guard<std::mutex> g(lock_);
    for (int fd : bound_) {
        auto it = peers_.find(fd);
        // A socket whose queue is full misses the event; waiting would keep lock_ held and block
        // on_close() and the rest.
        if (it != peers_.end()) (void)!::send(it->second, msg.data(), msg.size(), MSG_DONTWAIT);
    }
}

void sim_uevents::send_block(const std::string& action, const std::string& name) {
    const std::string path = device_path(name);
    const bool partition = name != name.substr(0, name.compare(0, 2, "sd") == 0 ? 3 : 7);
    uint64_t seq;
    {
        std::lock_guard<std::mutex> g(lock_);
        // The lock is released before send(), which takes the same non-recursive mutex. The first
        // event gets number 1001.
        seq = ++seqnum_;
    }
    send(0, action + "@" + path,
         {"ACTION=" + action, "DEVPATH=" + path, "SUBSYSTEM=block", "DEVNAME=" + name,
          std::string("DEVTYPE=") + (partition ? "partition" : "disk"), "SEQNUM=" + std::to_string(seq)});
}

void sim_uevents::set_socket_fail(bool f) {
    std::lock_guard<std::mutex> g(lock_);
    socket_fail_ = f;
}

void sim_uevents::set_rcvbufforce_refused(bool refused) {
    std::lock_guard<std::mutex> g(lock_);
    rcvbufforce_refused_ = refused;
}

bool sim_uevents::apply(const std::vector<std::string>& w, std::string* error) {
    auto bad = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    if (w.size() == 2 && w[0] == "usb" && (w[1] == "add" || w[1] == "remove")) {
        send_block(w[1], "sda");
        return true;
    }
    if (w.size() == 3 && w[0] == "sd" && (w[1] == "add" || w[1] == "remove") &&
        (w[2] == "mmcblk0" || w[2] == "mmcblk1")) {
        send_block(w[1], w[2]);
        return true;
    }
    if (w.size() == 3 && w[0] == "uevent" && (w[1] == "socket-fail" || w[1] == "rcvbufforce-refused") &&
        (w[2] == "0" || w[2] == "1")) {
        if (w[1] == "socket-fail")
            set_socket_fail(w[2] == "1");
        else
            set_rcvbufforce_refused(w[2] == "1");
        return true;
    }
    // Must come after the two switches above, which share the first word. A switch with a value
    // other than 0 or 1 ends up here and is refused as a bad port id.
    if (w.size() >= 3 && w[0] == "uevent") {
        char* end = nullptr;
        unsigned long port = strtoul(w[1].c_str(), &end, 10);
        // An empty string leaves *end at zero, so it needs its own test; 4294967295 is the highest
        // id accepted.
        if (w[1].empty() || *end || port > 0xffffffffUL) return bad("bad port id");
        send(static_cast<uint32_t>(port), w[2], std::vector<std::string>(w.begin() + 3, w.end()));
        return true;
    }
    return bad("bad uevent command");
}

void register_sim_uevents(sim_board& b) {
    // The empty deleter keeps the board from destroying the instance, which the static in
    // instance() owns.
    b.add_device("netlink:uevent", std::shared_ptr<sim_device>(&sim_uevents::instance(), [](sim_device*) {}));
    b.add_socket_factory(uevent_factory);
    // A disk plugged or unplugged through the disk table: the kernel's events,
    // the disk before its partitions on arrival, after them on removal.
    sim_disks::instance().set_plug_listener([](const std::string& disk, bool plugged) {
        std::vector<std::string> parts;
        for (const auto& n : sim_disks::instance().nodes()) {
            // Drops the five characters of "/dev/", so "/dev/sda1" becomes "sda1" and matches the
            // prefix "sda".
            std::string name = n.node.substr(5);
            if (name != disk && name.compare(0, disk.size(), disk) == 0) parts.push_back(name);
        }
        if (plugged) {
            sim_uevents::instance().send_block("add", disk);
            for (const auto& p : parts) sim_uevents::instance().send_block("add", p);
        } else {
            for (const auto& p : parts) sim_uevents::instance().send_block("remove", p);
            sim_uevents::instance().send_block("remove", disk);
        }
    });
}

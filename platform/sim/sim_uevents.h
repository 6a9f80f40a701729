// The kernel's device events (NETLINK_KOBJECT_UEVENT) on the simulated board:
// netlink sockets of that family are socket pairs the board adopts; a
// socket bound to group 1 receives each event as the kernel sends it (the
// header "<action>@<device path>", a zero byte, then key=value pairs each
// ended by a zero byte) together with the sender's port id (0: the kernel).
//
// Control lines (see sim_inputs.h for the channel):
//   usb add | usb remove                      the USB disk sda arrives / leaves
//   sd add <mmcblk0|mmcblk1> | sd remove ...  an SD card
//   uevent <port id> <header> [key=value...]  any header from any sender
//                                             (partitions, change events,
//                                             other devices, forged messages)
//   uevent socket-fail <0|1>                  opening such a socket fails
//   uevent rcvbufforce-refused <0|1>          SO_RCVBUFFORCE is refused (EPERM)
// Plugging or unplugging a disk of the disk table ("disk plug sda") also
// sends the events of the disk and its partitions, as the kernel does.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/sim/sim_board.h"

class sim_uevents : public sim_device {
public:
    static sim_uevents& instance();

    int open(int flags) override;
    int bind(int fd, const struct sockaddr* addr, socklen_t length) override;
    ssize_t recv(int fd, void* buf, size_t count, int flags) override;
    ssize_t recvfrom(int fd, void* buf, size_t count, int flags, struct sockaddr* from,
                     socklen_t* from_length) override;
    int setsockopt(int fd, int level, int name, const void* value, socklen_t length) override;
    void on_close(int fd) override;

    // Socket factory of the board.
    int make_socket(int domain, int type, int protocol);

    // Sends one event to every bound socket: the header, then the pairs.
    void send(uint32_t port_id, const std::string& header, const std::vector<std::string>& pairs);
    // The kernel's events of a block device ("sda", "sda1", "mmcblk1p1").
    void send_block(const std::string& action, const std::string& name);

    bool apply(const std::vector<std::string>& words, std::string* error);
    void set_socket_fail(bool fail);
    void set_rcvbufforce_refused(bool refused);
    // Sockets bound to the event group now (tests wait for the monitor).
    size_t bound_sockets() const;

private:
    sim_uevents() = default;
    mutable std::mutex lock_;
    std::map<int, int> peers_;  // the program's end -> the board's end
    std::set<int> bound_;
    bool socket_fail_ = false;
    bool rcvbufforce_refused_ = false;
    uint64_t seqnum_ = 1000;
};

void register_sim_uevents(sim_board& board);

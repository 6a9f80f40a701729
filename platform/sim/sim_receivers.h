// The input receivers of the simulated board as their monitors see them.
//
// SDI: the receiver's V4L2 sub-device (/dev/v4l-subdev2): SUBSCRIBE_EVENT,
// UNSUBSCRIBE_EVENT, DQEVENT (blocking unless opened non-blocking; a source
// change (5) follows every plug, unplug and format change of the SDI input;
// 0x8000201 / 0x8000202 come from the control channel), QUERY_DV_TIMINGS
// (ENOLCK while unplugged; frame size and the interlaced flag),
// SUBDEV_G_FRAME_INTERVAL (EINVAL while unplugged; the frame period, e.g.
// 1001/30000 for 1080i59.94), G_CTRL 0x0098ca06 (CRC errors in the upper
// 16 bits). Faults from the control channel: DQEVENT failing with EIO,
// QUERY_DV_TIMINGS failing with ERANGE or EPERM.
//
// HDMI: netlink sockets of protocol 21 bound to group 0x10 receive a
// 1040-byte report every second and at every change of the HDMI input:
// status 0 at byte 16, then width (0: no signal), height (field height when
// interlaced), rate (fields when interlaced), interlaced flag, an unused
// word, audio sample rate and pixel mode (1), each a native 32-bit word.
// Faults from the control channel: reports with status 1, 20-byte reports,
// receives failing with EIO or giving 0 bytes.
#pragma once
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/sim/sim_board.h"
#include "platform/sim/sim_inputs.h"

class sim_sdi_receiver : public sim_device {
public:
    sim_sdi_receiver();
    ~sim_sdi_receiver() override;
    int open(int flags) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void on_close(int fd) override;

private:
    struct client {
        bool nonblocking = false;
        std::set<uint32_t> subscribed;
        std::deque<uint32_t> events;
        uint32_t sequence = 0;
    };
    void on_change();
    std::mutex lock_;
    std::condition_variable wake_;
    std::map<int, client> clients_;
    sim_video_format last_;
    int listener_ = 0;
};

class sim_hdmi_netlink : public sim_device {
public:
    explicit sim_hdmi_netlink(sim_board& board);
    ~sim_hdmi_netlink() override;
    int open(int flags) override;
    int bind(int fd, const struct sockaddr* addr, socklen_t length) override;
    // Receives one report, or a fault set through the control channel.
    ssize_t recv(int fd, void* buf, size_t count, int flags) override;
    void on_close(int fd) override;
    // Socket factory of the board: netlink protocol 21 sockets.
    int make_socket(int domain, int type, int protocol);
    // The 1040-byte report for a format.
    static std::vector<uint8_t> report(const sim_video_format& f);

private:
    void send_all();
    void run();
    sim_board& board_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::map<int, int> peers_;  // program's descriptor -> board's end
    std::set<int> bound_;
    std::thread thread_;
    bool stop_ = false;
    bool started_ = false;
    bool dirty_ = false;
    int listener_ = 0;
};

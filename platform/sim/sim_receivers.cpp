/*
 * Plays the SDI and HDMI receivers of the board, with sim_inputs as the source of formats, events
 * and faults. For SDI, a listener turns input changes into queued events for the subscribed
 * descriptors, and ioctl() hands them out or computes timings from the current format. For HDMI,
 * the program holds one end of a socket pair and a worker thread, started by the first bind(),
 * writes reports into the other. Each class guards its tables with its own lock_ and uses wake_ to
 * rouse whoever waits.
 */
#include "platform/sim/sim_receivers.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <numeric>

#include "platform/thread_names.h"

namespace {

constexpr uint32_t k_crc_control = 0x0098ca06;

int fail(int e) {
    errno = e;
    return -1;
}

// The audio rate is left out, so a change of it alone raises no source change. Rates are compared
// unreduced: 60/1 and 120/2 count as different.
bool same_format(const sim_video_format& a, const sim_video_format& b) {
    return a.plugged == b.plugged && a.width == b.width && a.height == b.height && a.interlaced == b.interlaced &&
           a.rate_num == b.rate_num && a.rate_den == b.rate_den;
}

}  // namespace

// ---- SDI receiver -------------------------------------------------------------------
sim_sdi_receiver::sim_sdi_receiver() {
    // Taken before the listener is added, so the first callback compares with a real format and
    // not with an empty one.
    last_ = sim_inputs::instance().format(sim_input::sdi);
    listener_ = sim_inputs::instance().add_listener([this] { on_change(); });
}

sim_sdi_receiver::~sim_sdi_receiver() { sim_inputs::instance().remove_listener(listener_); }

int sim_sdi_receiver::open(int flags) {
    // The eventfd only supplies a genuine descriptor to serve as the key into clients_; whether
    // DQEVENT blocks depends on the flag stored there.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> g(lock_);
    clients_[fd].nonblocking = (flags & O_NONBLOCK) != 0;
    return fd;
}

void sim_sdi_receiver::on_close(int fd) {
    std::lock_guard<std::mutex> g(lock_);
    clients_.erase(fd);
    // A DQEVENT blocked on this descriptor wakes, finds its entry gone and returns EBADF instead
    // of waiting on.
    wake_.notify_all();
}

void sim_sdi_receiver::on_change() {
    sim_inputs& in = sim_inputs::instance();
    sim_video_format now = in.format(sim_input::sdi);
    std::vector<uint32_t> events;
    uint32_t e;
    while (in.pop_sdi_event(e)) events.push_back(e);
    std::lock_guard<std::mutex> g(lock_);
    // The callback also runs for changes that leave the SDI format alone, so only a difference
    // from last_ counts as a source change.
    if (!same_format(now, last_)) events.push_back(V4L2_EVENT_SOURCE_CHANGE);
    last_ = now;
    // A waiting DQEVENT looks again (a fault may have been set).
    wake_.notify_all();
    if (events.empty()) return;
    for (auto& c : clients_)
        for (uint32_t ev : events)
            if (c.second.subscribed.count(ev)) c.second.events.push_back(ev);
    wake_.notify_all();
}

int sim_sdi_receiver::ioctl(int fd, unsigned long request, void* arg) {
    if (!arg) return fail(EFAULT);
    sim_inputs& in = sim_inputs::instance();
    switch (request) {
        case VIDIOC_SUBSCRIBE_EVENT:
        case VIDIOC_UNSUBSCRIBE_EVENT: {
            auto* s = static_cast<v4l2_event_subscription*>(arg);
            std::lock_guard<std::mutex> g(lock_);
            auto it = clients_.find(fd);
            if (it == clients_.end()) return fail(EBADF);
            if (request == VIDIOC_SUBSCRIBE_EVENT) {
                if (s->type != V4L2_EVENT_SOURCE_CHANGE && s->type != 0x8000201 && s->type != 0x8000202)
                    return fail(EINVAL);
                it->second.subscribed.insert(s->type);
            } else {
                it->second.subscribed.erase(s->type);
            }
            return 0;
        }
        case VIDIOC_DQEVENT: {
            auto* ev = static_cast<v4l2_event*>(arg);
            std::unique_lock<std::mutex> g(lock_);
            for (;;) {
                // Looked up afresh on each pass: wait() releases the lock, and on_close() may
                // erase the entry meanwhile.
                auto it = clients_.find(fd);
                if (it == clients_.end()) return fail(EBADF);
                if (in.take_receiver_fault(receiver_fault::sdi_dqevent)) return fail(EIO);
                if (!it->second.events.empty()) {
                    memset(ev, 0, sizeof *ev);
                    ev->type = it->second.events.front();
                    it->second.events.pop_front();
                    // Numbering is per descriptor from 0, and pending is counted after the
                    // removal: with three events queued, the first call gives sequence 0 and
                    // pending 2.
                    ev->sequence = it->second.sequence++;
                    ev->pending = static_cast<uint32_t>(it->second.events.size());
                    if (ev->type == V4L2_EVENT_SOURCE_CHANGE) ev->u.src_change.changes = V4L2_EVENT_SRC_CH_RESOLUTION;
                    return 0;
                }
                if (it->second.nonblocking) return fail(ENOENT);
                wake_.wait(g);
            }
        }
        case VIDIOC_QUERY_DV_TIMINGS: {
            sim_video_format f = in.format(sim_input::sdi);
            if (in.take_receiver_fault(receiver_fault::sdi_timings)) return fail(in.sdi_timing_error());
            if (!f.plugged) return fail(ENOLCK);
            auto* t = static_cast<v4l2_dv_timings*>(arg);
            memset(t, 0, sizeof *t);
            t->type = V4L2_DV_BT_656_1120;
            t->bt.width = static_cast<uint32_t>(f.width);
            t->bt.height = static_cast<uint32_t>(f.height);
            t->bt.interlaced = f.interlaced ? 1 : 0;
            t->bt.hfrontporch = 88;
            t->bt.hsync = 44;
            t->bt.hbackporch = 148;
            t->bt.vfrontporch = 4;
            t->bt.vsync = 5;
            t->bt.vbackporch = 36;
            // Active size plus the blanking set above: 88 + 44 + 148 = 280 columns and 4 + 5 + 36
            // = 45 lines. 1920x1080 at 60/1 progressive gives 2200 * 1125 * 60 = 148500000 Hz.
            uint64_t total = static_cast<uint64_t>(f.width + 280) * static_cast<uint64_t>(f.height + 45);
            uint64_t frames = static_cast<uint64_t>(f.rate_num) / static_cast<uint64_t>(f.rate_den * (f.interlaced ? 2 : 1));
            t->bt.pixelclock = total * (frames ? frames : 1);
            return 0;
        }
        case VIDIOC_SUBDEV_G_FRAME_INTERVAL: {
            auto* fi = static_cast<v4l2_subdev_frame_interval*>(arg);
            sim_video_format f = in.format(sim_input::sdi);
            if (fi->pad != 0 || !f.plugged) return fail(EINVAL);
            // Frame period: one picture, two fields when interlaced.
            uint32_t num = static_cast<uint32_t>(f.rate_den * (f.interlaced ? 2 : 1));
            uint32_t den = static_cast<uint32_t>(f.rate_num);
            // For 60000/1001 interlaced, 2002/60000 is divided by 2 to 1001/30000.
            uint32_t g = std::gcd(num, den);
            if (g > 1) num /= g, den /= g;
            fi->interval.numerator = num;
            fi->interval.denominator = den;
            return 0;
        }
        case VIDIOC_G_CTRL: {
            auto* c = static_cast<v4l2_control*>(arg);
            if (c->id != k_crc_control) return fail(EINVAL);
            // Only the low 16 bits of the count fit: 5 errors read as 0x00050000, and 65536 read
            // as 0 again. The shift is done unsigned because counts from 0x8000 up reach the sign
            // bit.
            c->value = static_cast<int32_t>(static_cast<uint32_t>(in.sdi_crc_errors() & 0xffff) << 16);
            return 0;
        }
        default: return fail(ENOTTY);
    }
}

// ---- HDMI receiver reports ------------------------------------------------------------
sim_hdmi_netlink::sim_hdmi_netlink(sim_board& board) : board_(board) {
    listener_ = sim_inputs::instance().add_listener([this] {
        std::lock_guard<std::mutex> g(lock_);
        dirty_ = true;
        wake_.notify_all();
    });
}

sim_hdmi_netlink::~sim_hdmi_netlink() {
    // Order matters: the listener goes first so that input changes no longer reach this object,
    // the join happens without lock_ because run() needs it to see stop_, and the board's ends are
    // closed only once the thread that writes to them has ended.
    sim_inputs::instance().remove_listener(listener_);
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (auto& p : peers_) close(p.second);
}

int sim_hdmi_netlink::open(int) { return fail(ENODEV); }

std::vector<uint8_t> sim_hdmi_netlink::report(const sim_video_format& f) {
    std::vector<uint8_t> r(1040, 0);
    uint32_t words[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    if (f.plugged) {
        words[1] = static_cast<uint32_t>(f.width);
        words[2] = static_cast<uint32_t>(f.interlaced ? f.height / 2 : f.height);
        // Rounded to the nearest whole rate: 60000/1001 gives (60000 + 500) / 1001 = 60, where
        // plain division would give 59.
        words[3] = static_cast<uint32_t>((f.rate_num + f.rate_den / 2) / f.rate_den);
        words[4] = f.interlaced ? 1 : 0;
        words[6] = static_cast<uint32_t>(f.audio_rate);
    }
    uint32_t len = 1040;
    memcpy(r.data(), &len, sizeof len);  // nlmsg_len
    memcpy(r.data() + 16, words, sizeof words);
    return r;
}

int sim_hdmi_netlink::make_socket(int domain, int type, int protocol) {
    // -2 means the request is for another kind of socket, as opposed to -1, a failure with errno
    // set.
    if (domain != AF_NETLINK || protocol != 21) return -2;
    int sv[2];
    // Datagrams keep each report a separate message. The caller gets sv[0]; sv[1] stays here until
    // on_close() or the destructor closes it.
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    (void)type;
    {
        std::lock_guard<std::mutex> g(lock_);
        peers_[sv[0]] = sv[1];
    }
    board_.adopt(sv[0], board_.device("netlink:hdmi"));
    return sv[0];
}

int sim_hdmi_netlink::bind(int fd, const struct sockaddr* addr, socklen_t length) {
    if (!addr || length < sizeof(sockaddr_nl) || addr->sa_family != AF_NETLINK) return fail(EINVAL);
    const auto* nl = reinterpret_cast<const sockaddr_nl*>(addr);
    std::lock_guard<std::mutex> g(lock_);
    if (!peers_.count(fd)) return fail(EBADF);
    // nl_groups is a bit mask. Binding without this bit succeeds, but the socket gets no reports.
    if (nl->nl_groups & 0x10) bound_.insert(fd);
    if (!started_) {
        started_ = true;
        thread_ = std::thread([this] { run(); });
    }
    dirty_ = true;
    wake_.notify_all();
    return 0;
}

void sim_hdmi_netlink::on_close(int fd) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = peers_.find(fd);
    if (it == peers_.end()) return;
    close(it->second);
    peers_.erase(it);
    // The system may reuse the number, and a leftover entry would then send reports to a new
    // socket that was never bound.
    bound_.erase(fd);
}

void sim_hdmi_netlink::send_all() {
    sim_inputs& in = sim_inputs::instance();
    std::vector<uint8_t> r = report(in.format(sim_input::hdmi));
    if (in.take_receiver_fault(receiver_fault::hdmi_status)) r[16] = 1;
    // A short datagram: the header and the first words only.
    if (in.take_receiver_fault(receiver_fault::hdmi_short)) r.resize(20);
    std::lock_guard<std::mutex> g(lock_);
    for (int fd : bound_) {
        auto it = peers_.find(fd);
        // A full socket loses this report, since waiting here would hold lock_ and stall the other
        // sockets and callers.
        if (it != peers_.end()) (void)!::send(it->second, r.data(), r.size(), MSG_DONTWAIT);
    }
}

ssize_t sim_hdmi_netlink::recv(int fd, void* buf, size_t count, int flags) {
    sim_inputs& in = sim_inputs::instance();
    if (in.take_receiver_fault(receiver_fault::hdmi_recv)) return fail(EIO);
    if (in.take_receiver_fault(receiver_fault::hdmi_empty)) return 0;
    return ::recv(fd, buf, count, flags);
}

void sim_hdmi_netlink::run() {
    name_this_thread("sim_hdmi");
    // A report every second, and at once after a change of the HDMI input
    // or a new bound socket.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::unique_lock<std::mutex> g(lock_);
            wake_.wait_until(g, next, [&] { return stop_ || dirty_; });
            if (stop_) return;
            // Cleared before send_all() reads the format: a change arriving while it sends sets
            // the flag again and causes another round.
            dirty_ = false;
        }
        send_all();
        next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
}

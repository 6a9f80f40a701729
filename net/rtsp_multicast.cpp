/*
 * Sends one copy of a stream's RTP and RTCP packets to a configured address, however many
 * connections play the stream. acquire counts a connection in and lets open build the sockets;
 * release counts it out and closes them with the last user. Both hold lock_ while they change
 * state_, whereas send takes no lock and reads just the group published in groups_. A group is
 * therefore filled in completely before it is published and is not changed afterwards.
 */
#include "net/rtsp_multicast.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/config_records.h"

namespace {

bool valid(int stream) { return stream == 0 || stream == 1; }

// RTP and RTCP are set up together or not at all, so one missing port (0 or negative) rules out
// the pair.
bool pair_usable(int rtp, int rtcp) { return rtp > 0 && rtcp > 0; }

// A dotted IPv4 address (four decimal parts), never a name or a shorthand.
bool dotted_ipv4(const std::string& text, in_addr& out) {
    return inet_pton(AF_INET, text.c_str(), &out) == 1;
}

}  // namespace

// A socket of -1 and an all-zero destination stand for "not set up". send tests for them, so a
// pair that open skips stays silent without a flag of its own.
rtsp_multicast_sender::group::group() {
    for (int i = 0; i < 4; ++i) {
        socket[i] = -1;
        memset(&to[i], 0, sizeof to[i]);
    }
}

rtsp_multicast_sender::group::~group() {
    for (int s : socket)
        if (s > 0) ::close(s);
}

rtsp_multicast_sender::~rtsp_multicast_sender() {
    close(0);
    close(1);
}

rtsp_multicast_sender& rtsp_multicast() {
    static rtsp_multicast_sender sender;
    return sender;
}

// Leaves the user set alone; release and release_everything empty it before they call this. Once
// the null group is published, send returns -1 for the stream.
void rtsp_multicast_sender::close(int stream) {
    groups_[stream].replace(nullptr);
    state_[stream].address.clear();
    for (int& p : state_[stream].ports) p = 0;
}

// Expects an address that acquire has already parsed, since the result of the parse here is not
// looked at. A reopening builds the new group beside the old one, which send goes on using until
// the replace near the end.
void rtsp_multicast_sender::open(int stream, const std::string& address, const int ports[4]) {
    std::unique_ptr<group> g(new group());
    in_addr group_address;
    dotted_ipv4(address, group_address);
    uint32_t host = ntohl(group_address.s_addr);
    // Compared in host order, where addresses sort by value. The 224.0.0 block lies below the
    // lower bound, so it takes the broadcast branch together with ordinary addresses.
    bool in_group_range = host >= 0xE0000100u && host <= 0xEFFFFFFFu;  // 224.0.1.0 .. 239.255.255.255
    unsigned char ttl = static_cast<unsigned char>(config_system().udp_ttl.load());
    for (int pair = 0; pair < 2; ++pair) {
        if (!pair_usable(ports[pair * 2], ports[pair * 2 + 1])) continue;
        // Pair 0 covers indexes 0 and 1 (video), pair 1 covers 2 and 3 (audio).
        for (int i = pair * 2; i < pair * 2 + 2; ++i) {
            int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in any;
            memset(&any, 0, sizeof any);
            any.sin_family = AF_INET;
            // The zeroed address carries port 0, so the kernel picks a free local port and the new
            // sockets cannot collide with those of a group that is still open.
            if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
                ::close(s);
                s = -1;
            }
            g->socket[i] = s;
            g->to[i].sin_family = AF_INET;
            g->to[i].sin_addr = group_address;
            g->to[i].sin_port = htons(static_cast<uint16_t>(ports[i]));
            if (s < 0) continue;
            setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
            if (in_group_range) {
                ip_mreq join;
                join.imr_multiaddr = group_address;
                join.imr_interface.s_addr = htonl(INADDR_ANY);
                setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
            } else {
                int on = 1;
                // Without this option the kernel refuses a sendto to a broadcast address.
                setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
            }
        }
    }
    groups_[stream].replace(std::move(g));
    state_[stream].address = address;
    for (int i = 0; i < 4; ++i) state_[stream].ports[i] = ports[i];
}

// The checks come before the connection is counted, so a refused one holds no use. A stream has a
// single set of destinations: if 5000 and 5001 are open for video and another connection asks for
// 6000 and 6001, changed becomes true and the stream moves to the new ports for both.
int rtsp_multicast_sender::acquire(int stream, uint32_t conn_id, int video_rtp, int video_rtcp,
                                   int audio_rtp, int audio_rtcp) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!pair_usable(video_rtp, video_rtcp) && !pair_usable(audio_rtp, audio_rtcp)) return -3;
    if (!valid(stream) || config_stream(stream).rtsp_enable != 2) return -1;
    // Read from the configuration at each call, so an edited address takes effect with the next
    // acquire, not for a group that is already open.
    const std::string address = config_stream(stream).rtsp_multicast_ip.get();
    in_addr parsed;
    if (!dotted_ipv4(address, parsed)) {
        printf("rtsp multicast address is not an IPv4 address: %s\n", address.c_str());
        return -2;
    }
    stream_state& st = state_[stream];
    const int ports[4] = {video_rtp, video_rtcp, audio_rtp, audio_rtcp};
    bool open_now = groups_[stream].get() != nullptr;
    bool changed = address != st.address;
    for (int i = 0; i < 4; ++i) changed = changed || ports[i] != st.ports[i];
    // The users form a set: a connection that acquires twice is still one user, and one release
    // gives it back.
    st.users.insert(conn_id);
    if (open_now && !changed) return 1;
    // First use, or the address or ports changed: (re)open with the current
    // values; the other connections' uses stay counted.
    open(stream, address, ports);
    return 0;
}

int rtsp_multicast_sender::release(int stream, uint32_t conn_id) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!valid(stream)) return 0;
    stream_state& st = state_[stream];
    // A connection without a use ends here, so a repeated release cannot close sockets that others
    // still play from.
    if (st.users.erase(conn_id) == 0) return 0;
    if (st.users.empty()) close(stream);
    return 0;
}

void rtsp_multicast_sender::release_all(uint32_t conn_id) {
    release(0, conn_id);
    release(1, conn_id);
}

void rtsp_multicast_sender::release_everything() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (int stream = 0; stream < 2; ++stream) {
        state_[stream].users.clear();
        close(stream);
    }
}

// 0 says that the stream is open, not that the packet left: a destination that was not set up and
// a failed sendto give 0 as well.
int rtsp_multicast_sender::send(int stream, int track, bool rtcp, const uint8_t* packet,
                                int length) const {
    if (!valid(stream)) return -1;
    int result = -1;
    groups_[stream].read([&](const group* g) {
        if (!g) return;
        result = 0;
        // Matches the order of socket and to: video RTCP is 0 + 1 = 1, audio RTP is 2 + 0 = 2.
        int i = (track == 1 ? 0 : 2) + (rtcp ? 1 : 0);
        if (g->socket[i] <= 0 || g->to[i].sin_addr.s_addr == 0 || g->to[i].sin_port == 0) return;
        // With MSG_DONTWAIT a full socket buffer costs this packet instead of holding up the
        // calling thread.
        sendto(g->socket[i], packet, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&g->to[i]), sizeof g->to[i]);
    });
    return result;
}

int rtsp_multicast_sender::use_count(int stream) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return valid(stream) ? static_cast<int>(state_[stream].users.size()) : 0;
}

bool rtsp_multicast_sender::is_open(int stream) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return valid(stream) && groups_[stream].get() != nullptr;
}

int rtsp_multicast_sender::source_port(int stream, int destination) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const group* g = valid(stream) ? groups_[stream].get() : nullptr;
    if (!g || destination < 0 || destination > 3 || g->socket[destination] < 0) return 0;
    sockaddr_in a;
    socklen_t len = sizeof a;
    if (getsockname(g->socket[destination], reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

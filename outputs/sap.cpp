/*
 * Announces the multicast streams to a fixed group. sap_mark_rebuild raises a flag; the next
 * sap_announce takes it, builds one packet per stream from the current settings and then sends the
 * packets that are not empty. Calls without the flag resend the stored packets. The socket, group
 * address, packets and id counter sit in one sap_state, created on first use by sap_announcer.
 */
#include "outputs/sap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/config_records.h"
#include "core/file_utils.h"
#include "core/options.h"

namespace {

constexpr const char* group_text = "224.2.127.254";
constexpr uint16_t group_port_number = 9875;
constexpr unsigned char group_ttl = 255;
// Names under the reserved ".invalid" domain: the origin's address field
// and the session's web address carry no real host.
constexpr const char* origin_host = "encoder.invalid";
constexpr const char* session_uri = "http://encoder.invalid/";
constexpr char payload_type[] = "application/sdp";  // sent with its NUL

// Kept apart from the announcer so that sap_announcer_made can ask without creating it.
std::atomic<bool>& made() {
    static std::atomic<bool> m{false};
    return m;
}

void open_socket(sap_state& a) {
    if (a.socket >= 0) ::close(a.socket);
    // Stays -1 on every early return below, and sap_announce then sends nothing.
    a.socket = -1;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in local{};
    // The port is left at 0, so the system picks a free source port.
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return;
    }
    const int size = static_cast<int>(config_system().udp_sock_buf_size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    in_addr group;
    inet_pton(AF_INET, group_text, &group);
    a.group_address = group.s_addr;
    a.group_port = htons(group_port_number);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &group_ttl, sizeof group_ttl);
    ip_mreq m{};
    m.imr_multiaddr = group;
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    a.socket = fd;
}

}  // namespace

sap_state& sap_announcer() {
    // The initialiser of a local static runs once even when several threads arrive together; the
    // others wait for it.
    static sap_state* s = [] {
        auto* a = new sap_state();  // lives until the process ends
        open_socket(*a);
        made() = true;
        return a;
    }();
    return *s;
}

bool sap_announcer_made() { return made().load(); }

void sap_open_socket() { open_socket(sap_announcer()); }

void sap_mark_rebuild() {
    if (!config_system().sap_enable) return;
    sap_announcer().rebuild = true;
}

int sap_announce() {
    if (!config_system().sap_enable) return 0;
    sap_state& a = sap_announcer();
    // The flag is taken before building, so a mark made meanwhile causes another rebuild on the
    // next call.
    if (a.rebuild.exchange(false)) {
        for (int k = 0; k < 2; ++k) a.packets[k] = build_sap_packet(a.message_id_base, 0, k, true);
        // Each rebuild uses fresh ids, 100 and 101 first, then 102 and 103, so receivers can tell
        // a new description from a repeated one.
        a.message_id_base += 2;
    }
    // Still 1: the result tells that SAP is enabled, not that something was sent.
    if (a.socket < 0 || !a.group_address || !a.group_port) return 1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = a.group_address;
    to.sin_port = a.group_port;
    for (const auto& p : a.packets)
        if (p.size())
            sendto(a.socket, p.data(), p.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return 1;
}

// Empty when input * 2 + stream is not 0 or 1, or when that stream has multicast off; no packet is
// then built.
std::string build_sap_sdp(uint32_t base, int input, int stream) {
    const int s = input * 2 + stream;
    if (s < 0 || s > 1) return std::string();
    auto& sc = config_stream(s);
    if (!sc.multicast_enable) return std::string();
    std::string host = eth0_dhcp_address();
    for (char& c : host)
        if (c == '.') c = '_';
    const std::string id = std::to_string(base + static_cast<uint32_t>(input * 2 + stream));
    const std::string port = std::to_string(sc.multicast_port);
    std::string sdp;
    // SDP lines end in CR LF, the last one included.
    auto line = [&](const std::string& l) { sdp += l + "\r\n"; };
    line("v=0");
    line("o=Encoder " + id + " 1 IN IP4 " + origin_host);
    line("s=" + sc.sap_name.get());
    line(std::string("u=") + session_uri);
    // The /255 is the multicast TTL, part of the SDP address syntax.
    line("c=IN IP4 " + sc.multicast_ip.get() + "/255");
    line("t=0 0");
    line(std::string("a=tool:Encoder ") + encoderd_version);
    line("a=type:broadcast");
    line("a=charset:UTF-8");
    line("a=cat:" + host);
    line("a=x-plgroup:" + host);
    // Mode 0 describes plain UDP; mode 1 describes RTP with the static payload type 33, MPEG-TS on
    // a 90 kHz clock.
    const uint32_t mode = config_system().rtp_multicast;
    if (mode == 0) {
        line("m=video " + port + " udp mpeg");
    } else if (mode == 1) {
        line("m=video " + port + " RTP/AVP 33");
        line("a=rtpmap:33 MP2T/90000");
    }
    return sdp;
}

// Layout: flags, authentication length, two hash bytes, four origin bytes, payload type with its
// NUL, then the SDP text.
tuft::shared_buffer build_sap_packet(uint32_t base, int input, int stream, bool announce) {
    tuft::shared_buffer packet;
    const std::string sdp = build_sap_sdp(base, input, stream);
    if (sdp.empty()) return packet;
    // Same sum as the id in the o= line, cut to 16 bits, so both change together on a rebuild.
    const uint16_t hash = static_cast<uint16_t>(base + static_cast<uint32_t>(input * 2 + stream));
    const uint32_t origin = inet_addr(eth0_dhcp_address().c_str());  // all ones when not an address
    std::string bytes;
    // Both values carry SAP version 1 in the top bits; 0x24 adds the bit that marks a deletion.
    bytes += static_cast<char>(announce ? 0x20 : 0x24);
    bytes += '\0';
    // Low byte first: 101 is sent as 0x65 0x00.
    bytes += static_cast<char>(hash & 0xff);
    bytes += static_cast<char>(hash >> 8);
    // inet_addr already returns network byte order, so the bytes are copied as they lie in memory.
    bytes.append(reinterpret_cast<const char*>(&origin), 4);
    bytes.append(payload_type, sizeof payload_type);
    bytes += sdp;
    if (!packet.assign(bytes.data(), bytes.size())) return tuft::shared_buffer();  // no room: not built
    return packet;
}

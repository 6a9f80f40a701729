/*
 * Ties the RTSP connections, the UDP sockets and the packet sender together. A packet passes from
 * rtsp_send_packet() through send_rtp() into the sender's queue and comes back in batches to
 * deliver(), which sends it to multicast, collects it for UDP clients or queues it on a client's
 * TCP connection. The single manager is published through an atomic pointer that packet producers
 * read without a lock, while instance_mutex serialises making and deleting it.
 */
#include "net/rtsp_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "core/config_records.h"
#include "net/push_recorder.h"
#include "net/rtsp_multicast.h"
#include "net/rtsp_rtp.h"
#include "net/rtsp_sessions.h"
#include "net/rtsp_user.h"

namespace {

std::mutex instance_mutex;
std::atomic<rtsp_manager*> instance{nullptr};

int bind_udp(int port) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // On failure the socket is closed here, so a caller that gets -1 has nothing to clean up.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Interleaved messages of one packet, one per channel number in use: every
// client on that channel queues the same bytes.
class interleaved_messages {
public:
    // Keeps only the pointer, so the packet must outlive this object.
    interleaved_messages(const uint8_t* packet, int length) : packet_(packet), length_(length) {}
    const tuft::shared_buffer& for_channel(int channel) {
        for (int i = 0; i < count_; ++i)
            if (channel_[i] == channel) return message_[i];
        // The first four channels get a slot each and a further one overwrites the last: after 0,
        // 2, 4 and 6, channel 8 replaces 6, which is built anew if asked for again. The returned
        // reference therefore holds only until the next call.
        int slot = count_ < kept ? count_++ : kept - 1;
        // RTSP's interleaved framing: a dollar sign, the channel, then the length with its high
        // byte first. A 1400 byte packet (0x0578) gets 05 78.
        uint8_t header[4] = {0x24, static_cast<uint8_t>(channel & 0xFF),
                             static_cast<uint8_t>((length_ >> 8) & 0xFF),
                             static_cast<uint8_t>(length_ & 0xFF)};
        channel_[slot] = channel;
        message_[slot] = gather_message(header, 4, packet_, static_cast<uint32_t>(length_), nullptr,
                                        0, nullptr, 0);
        return message_[slot];
    }

private:
    static constexpr int kept = 4;
    const uint8_t* packet_;
    int length_;
    int count_ = 0;
    int channel_[kept];
    tuft::shared_buffer message_[kept];
};

}  // namespace

rtsp_manager::rtsp_manager()
    : sender_(new rtsp_sender([this](const std::vector<rtsp_queued_packet>& batch) { deliver(batch); })) {}

rtsp_manager::~rtsp_manager() {
    sender_->stop();  // what is queued leaves while the sockets and service are still there
    sender_.reset();
    service_.stop();
    for (int& s : udp_)
        if (s > 0) {
            close(s);
            s = -1;
        }
}

int rtsp_manager::bind_rtp_ports(int port, int port2) {
    // The block is bound before the first connection can be accepted: every
    // client is told the same server ports.
    if (udp_base_ == -1) bind_udp_block();
    service_.set_handle(this);
    // A second port equal to the first is passed as 0, so the same port is not asked for twice.
    if (!service_.start(port, port2 == port ? 0 : port2)) return -1;
    return 0;
}

void rtsp_manager::bind_udp_block() {
    // Looks for four consecutive ports that can all be bound, moving on by a whole block and
    // closing the previous attempt's sockets as it goes. If no block is complete, the last one
    // tried stays, with -1 for each port that failed; deliver_one() skips those.
    for (int p = first_udp_block; p <= last_udp_port; p += 4) {
        udp_base_ = p;
        bool all = true;
        for (int i = 0; i < 4; ++i) {
            if (udp_[i] != 0 && udp_[i] != -1) close(udp_[i]);
            udp_[i] = bind_udp(p + i);
            all = all && udp_[i] != -1;
        }
        if (all) break;
    }
    int size = static_cast<int>(config_system().rtsp_udp_sock_buf_size.load());
    for (int s : udp_) {
        if (s < 0) continue;
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    printf("rtsp_udp_bind_port:%d\n", udp_base_);
}

void rtsp_manager::on_tcp_accept(uint32_t conn_id, int local_port) {
    printf("on_rtsp_accept %u, port:%d\n", conn_id, local_port);
    auto user = std::make_shared<rtsp_user>(&service_, conn_id, udp_base_);
    std::lock_guard<std::recursive_mutex> guard(users_mutex_);
    users_.emplace(conn_id, user);
}

void rtsp_manager::on_tcp_close(uint32_t conn_id) {
    printf("on_rtsp_close %u\n", conn_id);
    {
        std::lock_guard<std::recursive_mutex> guard(users_mutex_);
        users_.erase(conn_id);
    }
    rtsp_session_table::erase_all(conn_id);
    // A client that went away without TEARDOWN does not keep a group running.
    rtsp_multicast().release_all(conn_id);
}

void rtsp_manager::on_tcp_data(uint32_t conn_id, tuft::shared_buffer& event) {
    // The shared_ptr keeps the user alive through on_data() even if on_tcp_close() erases it
    // meanwhile, and users_mutex_ is not held during the call.
    if (std::shared_ptr<rtsp_user> user = find_user(conn_id)) user->on_data(event);
}

std::shared_ptr<rtsp_user> rtsp_manager::find_user(uint32_t conn_id) {
    std::lock_guard<std::recursive_mutex> guard(users_mutex_);
    auto it = users_.find(conn_id);
    return it == users_.end() ? nullptr : it->second;
}

size_t rtsp_manager::user_count() {
    std::lock_guard<std::recursive_mutex> guard(users_mutex_);
    return users_.size();
}

void rtsp_manager::send_rtp(int stream, int track, bool rtcp, const uint8_t* packet, int length) {
    if (stream != 0 && stream != 1) return;
    // The upper limit is what the two length bytes of the interleaved header can express.
    if (length <= 0 || length > 0xFFFF) return;
    // In mode 2 deliver_one() sends to multicast without looking at the session list, so an empty
    // list is a reason to skip the packet only in the other modes.
    if (config_stream(stream).rtsp_enable != 2) {
        bool playing = false;
        rtsp_session_table::read(stream, [&](const rtsp_session_list* list) { playing = list && !list->empty(); });
        if (!playing) return;  // no copy for nobody
    }
    sender_->push(stream, track, rtcp, packet, length);
}

void rtsp_manager::wait_sent() { sender_->wait_delivered(); }

uint64_t rtsp_manager::dropped_packets() { return sender_->dropped(); }

void rtsp_manager::deliver(const std::vector<rtsp_queued_packet>& batch) {
    for (const auto& p : batch) deliver_one(p);
    // Every UDP client of the whole batch, one sendmmsg per socket (or per
    // 1024 datagrams). On loopback the kernel delivers to the receiver inside
    // the send, so many clients keep one thread busy: the two halves of the
    // clients leave from two threads (each client's packets stay in order).
    auto half = [this](int h) {
        // Each half uses only its own row of udp_batches_, so the two can run on different threads
        // without a lock on the batches.
        return [this, h] {
            for (int i = 0; i < 4; ++i) udp_batches_[h][i].send(udp_[i]);
        };
    };
    size_t datagrams = 0;
    for (int i = 0; i < 4; ++i) datagrams += udp_batches_[1][i].size();
    // Only the second half is counted, as it is the work that would be shared out. Ten packets for
    // six of its clients make 60 datagrams and leave one half after the other; with seven clients
    // the 70 datagrams go out in parallel.
    if (datagrams < 64) {
        half(0)();
        half(1)();
    } else {
        sender_->in_parallel(half(1), half(0));
    }
}

// Sends one packet to multicast at once, or sorts it by client: UDP datagrams are only collected
// here, for deliver() to send after the whole batch, while TCP clients get theirs queued straight
// away.
void rtsp_manager::deliver_one(const rtsp_queued_packet& queued) {
    const int stream = queued.stream, track = queued.track;
    const bool rtcp = queued.rtcp;
    const uint8_t* packet = queued.bytes.data();
    const int length = static_cast<int>(queued.bytes.size());
    const auto& sc = config_stream(stream);
    if (sc.rtsp_enable == 2) {
        rtsp_multicast().send(stream, track, rtcp, packet, length);
        return;
    }
    const bool video = track == 1;
    const int first = video ? 0 : 2;
    // Index into the four sockets and the client's addresses: video RTP 0, video RTCP 1, audio RTP
    // 2, audio RTCP 3.
    const int which = first + (rtcp ? 1 : 0);
    const int codec = static_cast<int>(sc.venc_codec.load());
    int key = -1;  // whether this packet may start a waiting client; found once
    interleaved_messages interleaved(packet, length);
    rtsp_session_table::read(stream, [&](const rtsp_session_list* list) {
        if (!list) return;
        for (const auto& entry : *list) {
            const rtsp_session& s = entry->session;
            const int rtp_value = video ? s.video_rtp : s.audio_rtp;
            // The session has no channel or port for this track.
            if (rtp_value == -1) continue;
            // A waiting client gets no video RTP until a packet that starts a key picture. RTCP
            // still passes to UDP clients and leaves the wait as it is.
            if (video && entry->key_wait.load(std::memory_order_relaxed)) {
                if (rtcp) {
                    if (s.transport == 0) continue;
                } else {
                    // The packet is examined at most once, and only if some client is waiting; the
                    // others reuse the answer.
                    if (key == -1) key = rtp_starts_key_picture(codec, packet, length) ? 1 : 0;
                    if (!key) continue;
                    // Control falls through from here, so the packet that ends the wait is itself
                    // sent.
                    entry->key_wait.store(0, std::memory_order_relaxed);
                }
            }
            if (s.transport != 0) {
                const sockaddr_in& to = entry->to[which];
                if (udp_[which] < 0 || to.sin_port == 0) continue;
                // The bytes stay valid until the batch is sent: the queued
                // packets live until deliver() returns.
                const uint32_t half = (s.conn_id * 2654435761u) >> 31;  // stable per client
                // The multiplication lets the top bit split even ids too: in 32 bits, conn_id 2
                // gives 0 and conn_id 6 gives 1.
                udp_batches_[half][which].add(packet, static_cast<size_t>(length), to);
            } else if (!rtcp) {
                // Over TCP rtp_value is the channel number, and clients on the same channel share
                // one message. RTCP is not sent this way.
                service_.send_media(s.conn_id, interleaved.for_channel(rtp_value));
            }
        }
    });
}

void rtsp_send_packet(int stream, int track, const uint8_t* packet, int length) {
    // Recorded before the checks below, so a call counts even while no server runs.
    push_record_add("rtsp_send_packet", stream, track, packet, length);
    rtsp_manager* manager = instance.load(std::memory_order_acquire);
    if (!manager || !packet) return;
    manager->send_rtp(stream, track, rtsp_is_rtcp(packet, length), packet, length);
}

void rtsp_wait_sent() {
    if (rtsp_manager* manager = instance.load(std::memory_order_acquire)) manager->wait_sent();
}

int start_rtsp_manager_on(int port, int port2) {
    std::lock_guard<std::mutex> guard(instance_mutex);
    // Checked under the lock, so two callers cannot both make a manager. A later call returns 0
    // and ignores its ports.
    if (instance.load()) return 0;
    rtsp_manager* manager = new rtsp_manager();
    int result = manager->bind_rtp_ports(port, port2);
    // Stored after binding, and with release order, so a thread that loads the pointer with
    // acquire sees the ports already set up.
    instance.store(manager, std::memory_order_release);
    return result;
}

int start_rtsp_manager(void (*cannot_listen)()) {
    if (instance.load()) return 0;
    const int port2 = static_cast<int>(config_system().rtsp_port.load());
    if (start_rtsp_manager_on(554, port2) < 0) {
        puts("start manager failed");
        cannot_listen();
    }
    printf("rtsp:%d\n", 554);
    return 0;
}

void stop_rtsp_manager() {
    std::lock_guard<std::mutex> guard(instance_mutex);
    // Cleared first, so packets arriving from now on find no manager and are dropped.
    rtsp_manager* manager = instance.exchange(nullptr);
    // Stopping the sender still delivers what is queued, and deliver_one() looks its clients up in
    // the session table, so the table is cleared only afterwards.
    delete manager;
    // The sessions of its connections end with the server.
    rtsp_session_table::clear();
    rtsp_multicast().release_everything();
}

rtsp_manager* the_rtsp_manager() { return instance.load(std::memory_order_acquire); }

void rtsp_close_all() {
    if (rtsp_manager* manager = the_rtsp_manager()) manager->tcp().close_all();
}

size_t rtsp_user_count() {
    rtsp_manager* manager = the_rtsp_manager();
    return manager ? manager->user_count() : 0;
}

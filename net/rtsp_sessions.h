// The playing unicast clients of each stream and the entry through which the
// stream outputs hand over their RTP and RTCP packets.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/rtsp_cow.h"

// One RTP or RTCP packet of a stream's track (1 video, 0 audio) to every
// RTSP client that set the track up.
void rtsp_send_packet(int stream, int track, const uint8_t* packet, int length);
// Returns once every packet handed to rtsp_send_packet before has been sent
// by the RTSP server's sending thread (nothing to wait for without a server).
void rtsp_wait_sent();

// One playing unicast client.
struct rtsp_session {
    uint32_t conn_id = 0;
    int32_t video_rtp = -1;  // client UDP port or interleaved channel; -1 not set up
    int32_t video_rtcp = -1;
    int32_t audio_rtp = -1;
    int32_t audio_rtcp = -1;
    uint32_t client_ip = 0;  // host byte order
    int32_t transport = -1;  // 0 interleaved, else UDP to client_ip
    int32_t key_wait = 0;    // 1: no video sent yet, waiting for a key picture
};

// A session as the sending side keeps it: the UDP destinations made once,
// and the key-picture wait as a flag the sender clears itself.
struct rtsp_session_entry {
    explicit rtsp_session_entry(const rtsp_session& s);
    rtsp_session session;
    sockaddr_in to[4];  // video RTP, video RTCP, audio RTP, audio RTCP
    mutable std::atomic<int32_t> key_wait;
};
using rtsp_session_list = std::vector<std::shared_ptr<rtsp_session_entry>>;

// Two tables (streams 0 and 1), each ordered by connection id. Changes are
// made on the RTSP server's thread under the table's mutex and published as
// a new list; the sender reads the current list without any lock.
class rtsp_session_table {
public:
    // False (and the table unchanged) when the connection already has a session.
    static bool insert(int stream, const rtsp_session& session);
    static void erase(int stream, uint32_t conn_id);
    // Both tables, 0 first.
    static void erase_all(uint32_t conn_id);
    // 0 or 1: the first table that holds the connection; -1 none.
    static int find_stream(uint32_t conn_id);
    static void snapshot(int stream, std::vector<rtsp_session>& out);
    static void end_key_wait(int stream, uint32_t conn_id);
    static void clear();

    // Calls `use` with the stream's current list (null when it never had one).
    template <typename Use>
    static void read(int stream, Use&& use) {
        lists(stream).read(std::forward<Use>(use));
    }

private:
    static const rtsp_cow<rtsp_session_list>& lists(int stream);
};

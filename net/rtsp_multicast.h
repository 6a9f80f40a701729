// Multicast delivery of a stream in RTSP multicast mode: one set of sockets
// per stream sends every packet once to the configured group, while at least
// one connection plays it. Uses are counted per connection, so a TEARDOWN
// gives back only what that connection took and a closed connection gives
// back everything it held.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "net/rtsp_cow.h"

class rtsp_multicast_sender {
public:
    rtsp_multicast_sender() = default;
    ~rtsp_multicast_sender();
    rtsp_multicast_sender(const rtsp_multicast_sender&) = delete;
    rtsp_multicast_sender& operator=(const rtsp_multicast_sender&) = delete;

    // A use of the stream by the connection: 0 when the sockets were opened
    // now, 1 when they were open already, -3 when neither the video nor the
    // audio pair is usable, -1 when the stream is not in multicast mode, -2
    // when its multicast address is not a dotted IPv4 address.
    int acquire(int stream, uint32_t conn_id, int video_rtp, int video_rtcp, int audio_rtp,
                int audio_rtcp);
    // Gives back the connection's use of the stream; the sockets close with
    // the last use. 0.
    int release(int stream, uint32_t conn_id);
    // Gives back every use the connection holds.
    void release_all(uint32_t conn_id);
    // Closes both streams' sockets and forgets every use.
    void release_everything();
    // The packet to the stream's destination for the track (1 video, 0
    // audio) and kind; -1 when the stream's sockets are not open.
    int send(int stream, int track, bool rtcp, const uint8_t* packet, int length) const;

    int use_count(int stream);
    bool is_open(int stream);
    // Local port of a destination's socket (0 when closed), for tests.
    int source_port(int stream, int destination);

private:
    struct group {
        group();
        ~group();
        group(const group&) = delete;
        group& operator=(const group&) = delete;
        int socket[4];  // video RTP, video RTCP, audio RTP, audio RTCP
        sockaddr_in to[4];
    };
    struct stream_state {
        std::set<uint32_t> users;
        std::string address;  // remembered at the last opening
        int ports[4] = {0, 0, 0, 0};
    };

    void open(int stream, const std::string& address, const int ports[4]);
    void close(int stream);

    std::recursive_mutex lock_;  // acquire and release
    stream_state state_[2];
    rtsp_cow<group> groups_[2];  // read by send without a lock
};

rtsp_multicast_sender& rtsp_multicast();

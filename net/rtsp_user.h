// One RTSP connection: cuts the received bytes into requests (skipping the
// client's interleaved frames) and answers each method.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "net/tcp_service.h"

class rtsp_user {
public:
    // Bytes kept for a request that has not ended yet (an interleaved frame
    // is at most 65539 bytes); a connection that sends more is closed.
    static constexpr size_t receive_limit = 0x14000;

    rtsp_user(tcp_service* service, uint32_t conn_id, int udp_base_port);

    // Received bytes of the connection (the event's peer address is kept
    // for the sessions it plays).
    void on_data(const tuft::shared_buffer& event);
    void handle_request(const std::string& request, uint32_t peer_ip);

    int stream() const { return stream_; }
    int transport() const { return transport_; }
    int video_rtp() const { return video_[0]; }
    int video_rtcp() const { return video_[1]; }
    int audio_rtp() const { return audio_[0]; }
    int audio_rtcp() const { return audio_[1]; }
    uint32_t conn_id() const { return conn_id_; }
    size_t buffered() const { return buffer_.size(); }

private:
    using lines_t = std::vector<std::string>;
    void options(const lines_t& lines);
    void describe(const lines_t& lines, const std::string& request);
    void setup(const lines_t& lines);
    void play(const lines_t& lines, uint32_t peer_ip);
    void parameter(const lines_t& lines);
    void teardown(const lines_t& lines);

    void reply(const std::string& text);
    void bad_request();
    // The Session value of the request, or a new id; false when the value
    // holds bytes that cannot be echoed.
    bool session_value(const lines_t& lines, std::string& session);
    // Ends whatever the connection plays other than `stream` in `mode`.
    void stop_other_play(int stream, int mode);

    tcp_service* service_;
    std::string buffer_;
    uint32_t conn_id_;
    int udp_base_;
    int stream_ = -1;
    int video_[2] = {-1, -1};
    int audio_[2] = {-1, -1};
    int transport_ = -1;  // 0 interleaved, 1 UDP, 2 multicast
    std::string cseq_ = "0";
};

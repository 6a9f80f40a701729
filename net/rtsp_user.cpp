/*
 * Turns the bytes of one connection into RTSP requests and answers them. on_data gathers input,
 * drops interleaved frames and passes each head, up to its blank line, to handle_request, which
 * checks it and picks the method. DESCRIBE chooses stream_, SETUP fills the track pairs and
 * transport_, and PLAY hands these to the session table or the multicast group, so a client has to
 * send them in that order. cseq_ is set anew for each handled request and echoed in the replies.
 */
#include "net/rtsp_user.h"

#include <arpa/inet.h>
#include <stdio.h>

#include "core/config_records.h"
#include "net/auth.h"
#include "net/http_request.h"
#include "net/rtsp_multicast.h"
#include "net/rtsp_sessions.h"
#include "net/rtsp_text.h"
#include "net/sdp_store.h"
#include "net/split_string.h"

namespace {

// stream_ is -1 until a DESCRIBE succeeds and the configured default may be any number, so this is
// tested before a stream's settings are read.
bool known_stream(int stream) { return stream == 0 || stream == 1; }

// Both numbers of a pair are written together, so the first one tells whether the track is set up.
bool track_set(const int pair[2]) { return pair[0] != -1; }

}  // namespace

rtsp_user::rtsp_user(tcp_service* service, uint32_t conn_id, int udp_base_port)
    : service_(service), conn_id_(conn_id), udp_base_(udp_base_port) {}

void rtsp_user::on_data(const tuft::shared_buffer& event) {
    if (event.size() > 0) buffer_.append(reinterpret_cast<const char*>(event.data()), event.size());
    const uint32_t peer = static_cast<uint32_t>(tcp_word(event, tcp_field_peer_ip));
    bool handled = false;
    // One event may carry several requests or only part of one; the loop ends when what is left is
    // incomplete, and the rest waits for the next event.
    for (;;) {
        // A frame is '$', a channel byte and a 16-bit big-endian length: length bytes 00 1C give
        // 28 + 4 = 32 bytes to skip. With fewer than four bytes buffered, the blank-line search
        // below cannot match either, so the loop waits.
        if (buffer_.size() >= 4 && buffer_[0] == '$') {
            // The client's own interleaved frames (its RTCP reports) are not used.
            size_t frame = ((static_cast<uint8_t>(buffer_[2]) << 8) | static_cast<uint8_t>(buffer_[3])) + 4;
            if (buffer_.size() < frame) break;
            buffer_.erase(0, frame);
            continue;
        }
        size_t end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) break;
        // The blank line stays in the request because split_string needs the CR LF behind the last
        // header to deliver that header.
        std::string request = buffer_.substr(0, end + 4);
        buffer_.erase(0, end + 4);
        handle_request(request, peer);
        handled = true;
    }
    // Tested after the loop, so only the unfinished rest counts, not the complete requests that
    // came in the same event.
    if (buffer_.size() > receive_limit) {
        printf("rtsp request too long, closing %u\n", conn_id_);
        buffer_.clear();
        service_->close(conn_id_);
        return;
    }
    // The head limit: a request (or frame) begun must be complete in time.
    if (handled) service_->head_complete(conn_id_);
    // This must follow head_complete: the rest belongs to a new head with its own deadline, which
    // the other order would stop at once.
    if (!buffer_.empty()) service_->head_started(conn_id_);
}

// Checks run from the method to CSeq to the request line. An unknown method is logged and gets no
// reply, while a known one with a malformed head gets a 400.
void rtsp_user::handle_request(const std::string& request, uint32_t peer_ip) {
    // split_string consumes its text, and describe still needs the whole request to find the
    // authorization.
    std::string text = request;
    lines_t lines;
    split_string(lines, text, "\r\n");
    // A request that is only a blank line yields no pieces, and lines[0] would not exist.
    if (lines.empty()) return;
    const std::string method = lines[0].substr(0, lines[0].find(' '));
    const bool known = method == "OPTIONS" || method == "DESCRIBE" || method == "SETUP" ||
                       method == "SET_PARAMETER" || method == "GET_PARAMETER" ||
                       method == "PLAY" || method == "TEARDOWN";
    if (!known) {
        printf("Rtsp Unknow %s\n", method.c_str());
        return;
    }
    // Reset first, since find_line_value leaves the value alone when there is no CSeq line and the
    // number of the previous request would be echoed.
    cseq_ = "0";
    find_line_value(lines, "CSeq: ", cseq_);
    if (has_control_bytes(cseq_)) {
        // bad_request echoes cseq_, so the refused bytes have to be gone before it runs.
        cseq_ = "0";
        bad_request();
        return;
    }
    // Comes after the CSeq lookup so that the 400 carries this request's number.
    if (!rtsp_request_line_ok(lines[0])) {
        bad_request();
        return;
    }
    if (method == "OPTIONS")
        options(lines);
    else if (method == "DESCRIBE")
        describe(lines, request);
    else if (method == "SETUP")
        setup(lines);
    else if (method == "PLAY")
        play(lines, peer_ip);
    else if (method == "TEARDOWN")
        teardown(lines);
    else
        parameter(lines);
}

void rtsp_user::reply(const std::string& text) {
    service_->send(conn_id_, text.data(), static_cast<uint32_t>(text.size()));
}

void rtsp_user::bad_request() { reply("RTSP/1.0 400 Bad Request\r\nCSeq: " + cseq_ + "\r\n\r\n"); }

// The client's own id is echoed and a new one is made only when it is missing or empty. Playback
// is keyed by conn_id_, so the id serves only the reply.
bool rtsp_user::session_value(const lines_t& lines, std::string& session) {
    if (!find_line_value(lines, "Session: ", session) || session.empty()) session = make_session_id();
    return !has_control_bytes(session);
}

void rtsp_user::options(const lines_t&) {
    reply("RTSP/1.0 200 OK\r\nCSeq: " + cseq_ +
          "\r\nServer: Server Version 9.0.6\r\nPublic: OPTIONS, DESCRIBE, PLAY, SETUP, "
          "SET_PARAMETER, GET_PARAMETER, TEARDOWN\r\n\r\n");
}

void rtsp_user::describe(const lines_t& lines, const std::string& request) {
    const std::string& first = lines[0];
    size_t space = first.find(' ');
    if (space == std::string::npos) return;
    size_t end = first.find(' ', space + 1);
    const std::string url =
        first.substr(space + 1, end == std::string::npos ? std::string::npos : end - space - 1);
    if (url.empty()) return;
    if (has_control_bytes(url)) {
        bad_request();
        return;
    }
    size_t scheme = url.find("//");
    size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 2);
    const std::string path = slash == std::string::npos ? url : url.substr(slash);
    printf("rtsp:%s\n", path.c_str());

    int stream = match_stream_name(path);
    // A path that matches neither stream gets the configured default; if that is not 0 or 1, the
    // request ends without a reply.
    if (stream == -1) stream = config_system().rtsp_default_stream;
    if (!known_stream(stream)) return;
    const std::string sdp = build_rtsp_sdp(stream);

    bool login = true;
    if (config_system().httpts_password_enable) {
        // With passwords on, a missing header, one that parse_basic rejects and wrong credentials
        // all end in the same 401.
        login = false;
        const std::string authorization = get_authorization(request);
        std::string user, password;
        if (!authorization.empty() && parse_basic(authorization, user, password))
            login = check_credentials(user, password);
    }
    if (!login) {
        reply("RTSP/1.0 401 Unauthorized\r\nCSeq: " + cseq_ +
              "\r\nWWW-Authenticate: Basic realm=\"zelt\"\r\n\r\n");
        return;
    }
    // Tested after the login, so a client without credentials gets 401 whether or not the stream
    // is enabled.
    if (config_stream(stream).rtsp_enable == 0) {
        reply("RTSP/1.0 404 Stream Not Found\r\nCSeq: " + cseq_ + "\r\nContent-Base: " + url +
              "\r\n\r\n");
        return;
    }
    // Only an answered DESCRIBE chooses the stream that SETUP and PLAY use.
    stream_ = stream;
    reply("RTSP/1.0 200 OK\r\nCSeq: " + cseq_ + "\r\nContent-Base: " + url +
          "\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) +
          "\r\n\r\n");
    // The body goes out as a second send and must be the same string that Content-Length measured.
    reply(sdp);
}

// Sets up one track. The answer is built early but sent, and the state stored, only after the
// transport has passed the checks.
void rtsp_user::setup(const lines_t& lines) {
    std::string url;
    if (!find_line_value(lines, "SETUP rtsp://", url)) find_line_value(lines, "SETUP ", url);
    const bool has1 = url.find("track1") != std::string::npos;
    const bool has2 = url.find("track2") != std::string::npos;
    // Only a URL with "track2" and no "track1" means audio; one that names neither is taken as
    // video.
    const bool video = has1 || !has2;
    int* pair = video ? video_ : audio_;
    const int* other = video ? audio_ : video_;

    std::string transport;
    find_line_value(lines, "Transport: ", transport);
    std::string session;
    if (!session_value(lines, session)) {
        bad_request();
        return;
    }
    const std::string unsupported = "RTSP/1.0 461 Unsupported Transport\r\nCSeq: " + cseq_ + "\r\n\r\n";
    int mode, first = -1, second = -1;
    std::string answer;
    // A Transport value that offers several kinds is served by the first match in this order:
    // interleaved, client_port, multicast.
    if (transport.find("interleaved=") != std::string::npos) {
        mode = 0;
        if (!parse_number_pair(transport, "interleaved=", 0, 255, first, second)) {
            reply(unsupported);
            return;
        }
        answer = "RTSP/1.0 200 OK\r\nCSeq: " + cseq_ + "\r\nSession: " + session +
                 "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(first) + "-" +
                 std::to_string(second) + "\r\n\r\n";
    } else if (transport.find("client_port=") != std::string::npos) {
        mode = 1;
        if (!parse_number_pair(transport, "client_port=", 1, 65535, first, second)) {
            reply(unsupported);
            return;
        }
        // With udp_base_ 7000, video is told 7000-7001 and audio 7002-7003.
        const int server = udp_base_ + (video ? 0 : 2);
        answer = "RTSP/1.0 200 OK\r\nCSeq: " + cseq_ + "\r\nSession: " + session +
                 "\r\nTransport: RTP/AVP;unicast;client_port=" + std::to_string(first) + "-" +
                 std::to_string(second) + ";server_port=" + std::to_string(server) + "-" +
                 std::to_string(server + 1) + "\r\n\r\n";
    } else if (transport.find("multicast") != std::string::npos) {
        // The group is only known once DESCRIBE chose the stream.
        if (!known_stream(stream_)) return;
        mode = 2;
        const auto& sc = config_stream(stream_);
        const std::string address = sc.rtsp_multicast_ip.get();
        in_addr parsed;
        // The configured group is put into the reply only if it parses as an IPv4 address.
        if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
            reply(unsupported);
            return;
        }
        // With port 5000, video gets 5000-5001 and audio 5002-5003, the same four ports that play
        // passes to acquire.
        const int port = static_cast<int>(sc.rtsp_multicast_port.load()) + (video ? 0 : 2);
        first = port;
        second = port + 1;
        answer = "RTSP/1.0 200 OK\r\nCSeq: " + cseq_ + "\r\nSession: " + session +
                 "\r\nTransport: RTP/AVP;multicast;destination=" + address +
                 ";ttl=" + std::to_string(config_system().udp_ttl.load()) +
                 ";port=" + std::to_string(first) + "-" + std::to_string(second) + "\r\n\r\n";
    } else {
        // A transport of no known kind unsets this track and gets no reply; the other track and
        // transport_ stay.
        pair[0] = pair[1] = -1;
        return;
    }
    // One transport for both tracks of a connection.
    if (track_set(other) && transport_ != -1 && transport_ != mode) {
        // A track may change its transport by a new SETUP as long as the other one is not set up.
        reply(unsupported);
        return;
    }
    // Stored only now, so a refused SETUP leaves the earlier pair and transport usable.
    transport_ = mode;
    pair[0] = first;
    pair[1] = second;
    reply(answer);
}

// Mode 1 here stands for the session table, interleaved playing included, and 2 for multicast. For
// stream 0 and mode 1, only the table entry of stream 0 survives; its multicast membership and
// everything on stream 1 end.
void rtsp_user::stop_other_play(int stream, int mode) {
    for (int s = 0; s < 2; ++s) {
        if (s != stream || mode != 1) rtsp_session_table::erase(s, conn_id_);
        if (s != stream || mode != 2) rtsp_multicast().release(s, conn_id_);
    }
}

void rtsp_user::play(const lines_t& lines, uint32_t peer_ip) {
    std::string session;
    if (!session_value(lines, session)) {
        bad_request();
        return;
    }
    // Sent before the session is inserted, because interleaved media shares this connection and
    // could otherwise get ahead of the reply.
    reply("RTSP/1.0 200 OK\r\nCSeq: " + cseq_ + "\r\nSession: " + session + "\r\n\r\n");
    if (!known_stream(stream_)) return;
    const auto& sc = config_stream(stream_);
    // The stream's setting decides here, not transport_: at 2 the client joins the group even if
    // it set up another transport.
    if (sc.rtsp_enable == 2) {
        stop_other_play(stream_, 2);
        if (!track_set(video_) && !track_set(audio_)) return;
        // The group's configured ports, whatever the client asked for.
        const int port = static_cast<int>(sc.rtsp_multicast_port.load());
        rtsp_multicast().acquire(stream_, conn_id_, port, port + 1, port + 2, port + 3);
        service_->set_media_client(conn_id_, true);
        return;
    }
    stop_other_play(stream_, 1);
    rtsp_session s;
    s.conn_id = conn_id_;
    // A track that was not set up passes -1 for both numbers.
    s.video_rtp = video_[0];
    s.video_rtcp = video_[1];
    s.audio_rtp = audio_[0];
    s.audio_rtcp = audio_[1];
    // Host byte order, as the event delivers it.
    s.client_ip = peer_ip;
    s.transport = transport_;
    s.key_wait = config_system().ts_over_rtsp ? 0 : 1;
    rtsp_session_table::insert(stream_, s);
    // A player may send nothing more on this connection while it plays.
    service_->set_media_client(conn_id_, true);
}

// Answers SET_PARAMETER and GET_PARAMETER alike; no parameter is read or changed.
void rtsp_user::parameter(const lines_t& lines) {
    std::string session;
    if (!session_value(lines, session)) {
        bad_request();
        return;
    }
    reply("RTSP/1.0 200 OK\r\nCSeq: " + cseq_ + "\r\nSession: " + session + "\r\n\r\n");
}

// stream_, the track pairs and transport_ are kept, so a later PLAY on this connection can start
// again without a new SETUP.
void rtsp_user::teardown(const lines_t&) {
    reply("RTSP/1.0 200 OK\r\nCSeq: " + cseq_ + "\r\n\r\n");
    // Whatever this connection plays, in either mode; other viewers of a
    // multicast group keep it.
    rtsp_session_table::erase_all(conn_id_);
    rtsp_multicast().release_all(conn_id_);
    // The connection no longer plays, so the head and idle limits apply to it again.
    service_->set_media_client(conn_id_, false);
}

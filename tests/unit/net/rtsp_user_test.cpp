// Requests of one RTSP connection against a recording service: framing and
// the exact reply bytes of every method.
#include <gtest/gtest.h>

#include <memory>

#include "core/config_records.h"
#include "net/rtsp_multicast.h"
#include "net/rtsp_sessions.h"
#include "net/rtsp_user.h"
#include "net/sdp_store.h"
#include "unit/core/config_test_env.h"
#include "unit/net/base64_text.h"
#include "unit/net/rtsp_fake_service.h"

namespace {

// The connection id shared by the user under test, the service's reply queue and closed set, and
// the conn_id of session entries.
const uint32_t id = 100;

// Drives one rtsp_user without a socket: ask() hands it bytes through on_data, and its replies are
// collected from the fake service under the same id. Tests then compare the reply bytes and look
// at the user's getters or at the session table, which PLAY and TEARDOWN change.
class RtspUser : public testing::Test {
protected:
    // The session, multicast and SDP tables outlive a single test, so they are emptied before both
    // streams get a video description. The last argument of the user is the server's base port:
    // replies announce 20080-20081 for track1 and 20082-20083 for track2.
    RtspUser() {
        rtsp_session_table::clear();
        rtsp_multicast().release_everything();
        reset_sdp_table();
        const std::string video = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
        store_sdp(0, true, false, video.data(), int(video.size()));
        store_sdp(1, true, false, video.data(), int(video.size()));
        user = std::make_unique<rtsp_user>(&service, id, 20080);
    }
    // Runs before the members are destroyed, so the shared tables are emptied while the user and
    // the service still exist.
    ~RtspUser() override {
        rtsp_session_table::clear();
        rtsp_multicast().release_everything();
        reset_sdp_table();
    }
    // Feeds the bytes as one received chunk; returns what was queued.
    std::string ask(const std::string& bytes, uint32_t peer = 0x7F000001) {
        // The peer address is a plain number with the first octet on top: the default 0x7F000001
        // is 127.0.0.1. PLAY records it as the session's client_ip.
        user->on_data(rtsp_event(bytes, peer));
        return service.take(id);
    }
    std::string describe(const std::string& path = "/0", int cseq = 2) {
        return ask("DESCRIBE rtsp://127.0.0.1:554" + path + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                   "\r\nAccept: application/sdp\r\n\r\n");
    }
    // Anything in extra must be whole header lines, each with its own CRLF, because the final CRLF
    // appended here is the blank line that ends the request.
    static std::string setup(const std::string& track, const std::string& transport, int cseq = 3,
                             const std::string& extra = "") {
        return "SETUP rtsp://127.0.0.1:554/0/" + track + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
               "\r\nTransport: " + transport + "\r\n" + extra + "\r\n";
    }
    // The body comes from the same build_rtsp_sdp the server code offers, so a match proves the
    // headers, the length and the stream chosen, not the SDP text itself.
    static std::string ok_describe(int stream, const std::string& url, int cseq = 2) {
        const std::string sdp = build_rtsp_sdp(stream);
        return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\nContent-Base: " + url +
               "\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) +
               "\r\n\r\n" + sdp;
    }
    static std::vector<rtsp_session> sessions(int stream) {
        std::vector<rtsp_session> out;
        rtsp_session_table::snapshot(stream, out);
        return out;
    }

    // Order matters: members are destroyed in reverse, so the user goes before the service it
    // holds a pointer to.
    config_test_env config;
    rtsp_fake_service service;
    std::unique_ptr<rtsp_user> user;
};

// Also the template for the CSeq 8 reply in the framing test, which swaps the number in place.
const char* const options_reply_7 =
    "RTSP/1.0 200 OK\r\nCSeq: 7\r\nServer: Server Version 9.0.6\r\nPublic: OPTIONS, DESCRIBE, PLAY, "
    "SETUP, SET_PARAMETER, GET_PARAMETER, TEARDOWN\r\n\r\n";

// Each case runs on a new connection, so tracks, stream or leftover bytes of one request cannot
// affect the next. SETUP and PLAY here come without a DESCRIBE and still get 200; multicast SETUP
// does not, as it gets no reply until a stream is chosen.
TEST_F(RtspUser, SingleRequestsGetTheirExactReplies) {
    struct {
        const char* name;
        // The request with a NUL is built with its full length of 45 bytes, since the literal
        // would otherwise be cut at the NUL and never reach the URL check.
        std::string request;
        // An empty string means that nothing at all is sent, as for an unknown method, which
        // differs from an error reply. "Session: 1" stands for the made-up id and is replaced
        // below. A CSeq refused for its control byte is answered as 0.
        std::string reply;
    } cases[] = {
        {"options", "OPTIONS rtsp://h/0 RTSP/1.0\r\nCSeq: 7\r\n\r\n", options_reply_7},
        {"no CSeq answers 0", "OPTIONS rtsp://h/0 RTSP/1.0\r\n\r\n",
         "RTSP/1.0 200 OK\r\nCSeq: 0\r\nServer: Server Version 9.0.6\r\nPublic: OPTIONS, DESCRIBE, PLAY, "
         "SETUP, SET_PARAMETER, GET_PARAMETER, TEARDOWN\r\n\r\n"},
        {"header names in any case", "OPTIONS rtsp://h/0 RTSP/1.0\r\ncseq: 7\r\n\r\n", options_reply_7},
        {"lower-case transport and session",
         "SETUP rtsp://h/0/track1 RTSP/1.0\r\nCSEQ: 3\r\ntransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"
         "session: 42\r\n\r\n",
         "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 42\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"},
        {"get_parameter echoes the session", "GET_PARAMETER rtsp://h/0 RTSP/1.0\r\nCSeq: 9\r\nSession: 4711\r\n\r\n",
         "RTSP/1.0 200 OK\r\nCSeq: 9\r\nSession: 4711\r\n\r\n"},
        {"set_parameter", "SET_PARAMETER rtsp://h/0 RTSP/1.0\r\nCSeq: 10\r\nSession: ab\r\n\r\n",
         "RTSP/1.0 200 OK\r\nCSeq: 10\r\nSession: ab\r\n\r\n"},
        {"play before describe", "PLAY rtsp://h/0 RTSP/1.0\r\nCSeq: 5\r\nSession: 77\r\n\r\n",
         "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: 77\r\n\r\n"},
        {"teardown", "TEARDOWN rtsp://h/0 RTSP/1.0\r\nCSeq: 6\r\nSession: 77\r\n\r\n",
         "RTSP/1.0 200 OK\r\nCSeq: 6\r\n\r\n"},
        {"udp video", setup("track1", "RTP/AVP;unicast;client_port=6970-6971"),
         "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 1\r\nTransport: RTP/AVP;unicast;client_port=6970-6971;"
         "server_port=20080-20081\r\n\r\n"},
        {"udp audio", setup("track2", "RTP/AVP;unicast;client_port=5000-5001"),
         "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 1\r\nTransport: RTP/AVP;unicast;client_port=5000-5001;"
         "server_port=20082-20083\r\n\r\n"},
        {"one client port means the pair", setup("track2", "RTP/AVP;unicast;client_port=5000"),
         "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 1\r\nTransport: RTP/AVP;unicast;client_port=5000-5001;"
         "server_port=20082-20083\r\n\r\n"},
        {"interleaved", setup("track1", "RTP/AVP/TCP;unicast;interleaved=0-1"),
         "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"},
        {"one channel means the pair", setup("track2", "RTP/AVP/TCP;interleaved=2"),
         "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n"},
        {"interleaved wins over client_port", setup("track1", "RTP/AVP/TCP;client_port=5000-5001;interleaved=4-5"),
         "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n\r\n"},
        {"port out of range", setup("track1", "RTP/AVP;unicast;client_port=70000-70001"),
         "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 3\r\n\r\n"},
        {"port 0", setup("track1", "RTP/AVP;unicast;client_port=0-1"),
         "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 3\r\n\r\n"},
        {"channel out of range", setup("track1", "RTP/AVP/TCP;interleaved=300-301"),
         "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 3\r\n\r\n"},
        {"unreadable channel", setup("track1", "RTP/AVP/TCP;interleaved=x"),
         "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 3\r\n\r\n"},
        {"no transport form", setup("track1", "RTP/AVP"), ""},
        {"multicast before describe", setup("track1", "RTP/AVP;multicast"), ""},
        {"unknown method", "PAUSE rtsp://h/0 RTSP/1.0\r\nCSeq: 8\r\n\r\n", ""},
        {"describe without url", "DESCRIBE\r\nCSeq: 8\r\n\r\n", "RTSP/1.0 400 Bad Request\r\nCSeq: 8\r\n\r\n"},
        {"url with NUL", std::string("OPTIONS rtsp://h/0\0.sdp RTSP/1.0\r\nCSeq: 9\r\n\r\n", 45),
         "RTSP/1.0 400 Bad Request\r\nCSeq: 9\r\n\r\n"},
        {"url with DEL", "SETUP rtsp://h/0/track1\x7f RTSP/1.0\r\nCSeq: 9\r\n\r\n",
         "RTSP/1.0 400 Bad Request\r\nCSeq: 9\r\n\r\n"},
        {"no version", "OPTIONS rtsp://h/0\r\nCSeq: 9\r\n\r\n", "RTSP/1.0 400 Bad Request\r\nCSeq: 9\r\n\r\n"},
        // Values that would be echoed must not carry control bytes (a lone LF
        // would start a header line of the client's choosing).
        {"CSeq with LF", "OPTIONS rtsp://h/0 RTSP/1.0\r\nCSeq: 7\nX-Injected: 1\r\n\r\n",
         "RTSP/1.0 400 Bad Request\r\nCSeq: 0\r\n\r\n"},
        {"session with LF", "PLAY rtsp://h/0 RTSP/1.0\r\nCSeq: 5\r\nSession: 1\nX: y\r\n\r\n",
         "RTSP/1.0 400 Bad Request\r\nCSeq: 5\r\n\r\n"},
        {"setup session with tab", setup("track1", "RTP/AVP;unicast;client_port=6970-6971", 3, "Session: a\tb\r\n"),
         "RTSP/1.0 400 Bad Request\r\nCSeq: 3\r\n\r\n"},
        {"describe url with control byte", "DESCRIBE rtsp://h/0\x01 RTSP/1.0\r\nCSeq: 4\r\n\r\n",
         "RTSP/1.0 400 Bad Request\r\nCSeq: 4\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        srand(0);  // the made-up session id is the first rand() after srand(0)...
        const std::string made_up = std::to_string(rand());
        srand(0);  // ...so replies without a Session line can be compared exactly
        // Nothing between the srand(0) above and the SETUP may draw from rand(), or the session id
        // would no longer equal made_up.
        user = std::make_unique<rtsp_user>(&service, id, 20080);
        std::string want = c.reply;
        // The pattern includes the CRLF, so just the value 1 is replaced and echoed ids such as 42
        // or 4711 stay. Its length is 12: nine for "Session: ", one digit and two for the line
        // end.
        for (size_t at; (at = want.find("Session: 1\r\n")) != std::string::npos;)
            want.replace(at, 12, "Session: " + made_up + "\r\n");
        EXPECT_EQ(ask(c.request), want);
        // Refused and unanswered requests alike leave the connection open.
        EXPECT_TRUE(service.closed.empty());
    }
}

TEST_F(RtspUser, FramingOfRequestsAndInterleavedFrames) {
    const std::string options = "OPTIONS rtsp://h/0 RTSP/1.0\r\nCSeq: 7\r\n\r\n";
    const std::string options8 = "OPTIONS rtsp://h/0 RTSP/1.0\r\nCSeq: 8\r\n\r\n";
    std::string reply8 = options_reply_7;
    reply8.replace(reply8.find("CSeq: 7"), 7, "CSeq: 8");
    // Two requests in one segment, answered in order.
    EXPECT_EQ(ask(options + options8), options_reply_7 + reply8);
    // A request split over segments is answered when its blank line arrives.
    EXPECT_EQ(ask(options.substr(0, 20)), "");
    // The 40-byte request is fed as 20, 18 and 2 bytes. The second piece ends right after the CSeq
    // line, so the last CRLF alone completes the blank line and triggers the reply.
    EXPECT_EQ(ask(options.substr(20, options.size() - 22)), "");
    EXPECT_EQ(ask(options.substr(options.size() - 2)), options_reply_7);
    // An interleaved frame (a client RTCP report) is skipped whole, also when
    // its bytes look like a request and a request follows it.
    std::string frame = "$\x01";
    const std::string body = "OPTIONS x RTSP/1.0\r\nCSeq: 99\r\n\r\n";
    // The length is two bytes, high byte first. The body has 32 bytes, so they are 0 and 32 and
    // the whole frame is 36 bytes. The zero is appended as a char because a NUL inside the literal
    // would end the string.
    frame += char(0);
    frame += char(body.size());
    frame += body;
    EXPECT_EQ(ask(frame + options), options_reply_7);
    // A frame cut short waits for its remaining bytes.
    EXPECT_EQ(ask(frame.substr(0, 10)), "");
    // The first 10 bytes held the 4-byte header and 6 of the body. The remaining 26 complete the
    // frame, and the request behind them in the same chunk is answered at once.
    EXPECT_EQ(ask(frame.substr(10) + options8), reply8);
    EXPECT_EQ(user->buffered(), 0u);
    EXPECT_TRUE(service.closed.empty());
}

TEST_F(RtspUser, ReceiveBufferIsCapped) {
    // A frame at the largest length the header allows is still waited for...
    std::string frame = "$";
    // Channel 0, then length 0xFFFF, which is 65535 payload bytes. With 65000 of them delivered,
    // 65004 bytes are buffered and the connection must stay open.
    frame += char(0);
    frame += char(0xFF);
    frame += char(0xFF);
    frame += std::string(65000, 'x');
    EXPECT_EQ(ask(frame), "");
    EXPECT_TRUE(service.closed.empty());
    // 65000 + 535 = 65535, so this chunk completes the frame exactly and the buffer must drain to
    // zero.
    EXPECT_EQ(ask(std::string(535, 'y')), "");
    EXPECT_EQ(user->buffered(), 0u);
    // ...while a request that never ends is cut off.
    ask("OPTIONS rtsp://h/0 RTSP/1.0\r\nX: " + std::string(rtsp_user::receive_limit, 'a'));
    // The filler alone is as long as the limit and no blank line follows, so the total exceeds it.
    // The connection is closed and its buffer dropped.
    EXPECT_EQ(service.closed.count(id), 1u);
    EXPECT_EQ(user->buffered(), 0u);
}

TEST_F(RtspUser, DescribeChoosesTheStreamOnlyWhenItAnswers200) {
    config_stream(1).rtsp_uri.assign("/sub");
    // Path of stream 1.
    EXPECT_EQ(describe("/sub"), ok_describe(1, "rtsp://127.0.0.1:554/sub"));
    EXPECT_EQ(user->stream(), 1);
    // A path of neither stream takes the default stream.
    EXPECT_EQ(describe("/other"), ok_describe(0, "rtsp://127.0.0.1:554/other"));
    EXPECT_EQ(user->stream(), 0);
    // Without a default stream there is no answer, and the choice stays.
    config_system().rtsp_default_stream = -1;
    // With no default stream, an unmatched path gets silence rather than an error, and the earlier
    // choice of stream 0 is kept.
    EXPECT_EQ(describe("/other"), "");
    EXPECT_EQ(user->stream(), 0);
    // A switched-off stream answers 404 and is not chosen.
    config_stream(1).rtsp_enable = 0;
    // The path still matches stream 1 although it is disabled and the default is unset, so this is
    // a 404 and not the silence of an unknown path. The reply carries Content-Base but no body.
    EXPECT_EQ(describe("/sub", 4),
              "RTSP/1.0 404 Stream Not Found\r\nCSeq: 4\r\nContent-Base: rtsp://127.0.0.1:554/sub\r\n\r\n");
    EXPECT_EQ(user->stream(), 0);
}

TEST_F(RtspUser, DescribeLogin) {
    config_system().httpts_password_enable = 1;
    // The test sets just the password; the user name that goes with it is "daviv", so "admin" with
    // the right password is refused too.
    config_system().html_password.assign("secret");
    const std::string refused =
        "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Basic realm=\"zelt\"\r\n\r\n";
    auto with = [](const std::string& credentials) {
        return "DESCRIBE rtsp://h/0 RTSP/1.0\r\nCSeq: 2\r\nAuthorization: Basic " + testnet::base64_text(credentials) +
               "\r\n\r\n";
    };
    struct {
        const char* name;
        std::string request;
        bool accepted;
    } cases[] = {
        {"no header", "DESCRIBE rtsp://h/0 RTSP/1.0\r\nCSeq: 2\r\n\r\n", false},
        {"wrong password", with("daviv:guess"), false},
        {"wrong user", with("admin:secret"), false},
        {"not base64", "DESCRIBE rtsp://h/0 RTSP/1.0\r\nCSeq: 2\r\nAuthorization: Basic !!!!\r\n\r\n", false},
        {"right pair", with("daviv:secret"), true},
        {"right pair, lower-case header",
         "DESCRIBE rtsp://h/0 RTSP/1.0\r\nCSeq: 2\r\nauthorization: Basic ZGF2aXY6c2VjcmV0\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection per case keeps an accepted login or a chosen stream from carrying over.
        user = std::make_unique<rtsp_user>(&service, id, 20080);
        EXPECT_EQ(ask(c.request), c.accepted ? ok_describe(0, "rtsp://h/0") : refused);
        // A refused login leaves nothing to SETUP and PLAY.
        EXPECT_EQ(user->stream(), c.accepted ? 0 : -1);
        // Both requests go in one chunk and their replies are ignored; what counts is the session
        // table. After a refused DESCRIBE the stream is still -1, so PLAY has no stream to enter
        // and the table stays empty.
        ask(setup("track1", "RTP/AVP;unicast;client_port=6970-6971") +
            "PLAY rtsp://h/0 RTSP/1.0\r\nCSeq: 4\r\nSession: 1\r\n\r\n");
        EXPECT_EQ(sessions(0).size(), c.accepted ? 1u : 0u);
        // The table is shared, so the session of an accepted case would otherwise be counted in
        // the next one.
        rtsp_session_table::clear();
    }
    // The login is required even while the web pages need none.
    config_system().http_no_auth = 1;
    user = std::make_unique<rtsp_user>(&service, id, 20080);
    EXPECT_EQ(ask("DESCRIBE rtsp://h/0 RTSP/1.0\r\nCSeq: 2\r\n\r\n"), refused);
}

// A connection has a single transport value for both tracks, seen here as 0 for interleaved and 1
// for UDP, and in the multicast test as 2. A SETUP asking for another one is refused while the
// other track is in use.
TEST_F(RtspUser, SetupKeepsOneTransportPerConnection) {
    describe();
    EXPECT_NE(ask(setup("track1", "RTP/AVP/TCP;unicast;interleaved=0-1", 3, "Session: 5\r\n")).find(" 200 OK"),
              std::string::npos);
    EXPECT_EQ(ask(setup("track2", "RTP/AVP;unicast;client_port=5000-5001", 4, "Session: 5\r\n")),
              "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 4\r\n\r\n");
    // The refused SETUP must change nothing: the audio track stays unset at -1 and the transport
    // stays interleaved.
    EXPECT_EQ(user->audio_rtp(), -1);
    EXPECT_EQ(user->transport(), 0);
    EXPECT_EQ(ask(setup("track2", "RTP/AVP/TCP;unicast;interleaved=2-3", 5, "Session: 5\r\n")),
              "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: 5\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n");
    // For interleaved transport these fields hold channel numbers, for UDP the client's ports.
    // Channel 0 is valid, which is why an unset track is -1 and not 0.
    EXPECT_EQ(user->video_rtp(), 0);
    EXPECT_EQ(user->video_rtcp(), 1);
    EXPECT_EQ(user->audio_rtp(), 2);
    EXPECT_EQ(user->audio_rtcp(), 3);
    // A SETUP without a transport form clears that track and says nothing.
    EXPECT_EQ(ask(setup("track2", "RTP/AVP", 6)), "");
    // Clearing track2 is what allows the next step: track1 is now the sole track and can switch
    // from interleaved to UDP.
    EXPECT_EQ(user->audio_rtp(), -1);
    // With only one track set up, that track may move to another transport.
    EXPECT_NE(ask(setup("track1", "RTP/AVP;unicast;client_port=7000-7001", 7)).find(" 200 OK"), std::string::npos);
    EXPECT_EQ(user->transport(), 1);
    EXPECT_EQ(user->video_rtp(), 7000);
}

TEST_F(RtspUser, MulticastSetupAnnouncesTheConfiguredGroup) {
    // DESCRIBE comes first because the group is taken from the chosen stream. The settings change
    // after it, so the replies show that SETUP reads them when it runs.
    describe("/1");
    config_stream(1).rtsp_multicast_ip.assign("239.1.2.3");
    config_stream(1).rtsp_multicast_port = 4000;
    config_system().udp_ttl = 16;
    EXPECT_EQ(ask(setup("track1", "RTP/AVP;multicast", 3, "Session: 9\r\n")),
              "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 9\r\nTransport: RTP/AVP;multicast;destination=239.1.2.3;"
              "ttl=16;port=4000-4001\r\n\r\n");
    // Audio uses the pair after video: the configured port 4000 gives 4000-4001 for track1 and
    // 4002-4003 for track2.
    EXPECT_EQ(ask(setup("track2", "RTP/AVP;multicast", 4, "Session: 9\r\n")),
              "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 9\r\nTransport: RTP/AVP;multicast;destination=239.1.2.3;"
              "ttl=16;port=4002-4003\r\n\r\n");
    EXPECT_EQ(user->transport(), 2);
    // A destination that is not a dotted IPv4 address is never announced.
    config_stream(1).rtsp_multicast_ip.assign("group.example");
    EXPECT_EQ(ask(setup("track1", "RTP/AVP;multicast", 5)), "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 5\r\n\r\n");
}

TEST_F(RtspUser, PlayEntersTheSessionAndTeardownEndsIt) {
    config_stream(1).rtsp_uri.assign("/1");
    describe("/0");
    // The DESCRIBE chose stream 0, and these two fill the video and audio ports that PLAY copies
    // into the session entry.
    ask(setup("track1", "RTP/AVP;unicast;client_port=6970-6971") +
        setup("track2", "RTP/AVP;unicast;client_port=6972-6973", 4));
    EXPECT_EQ(ask("PLAY rtsp://h/0 RTSP/1.0\r\nCSeq: 5\r\nSession: 3\r\n\r\n", 0x0A000002),
              "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: 3\r\n\r\n");
    auto s0 = sessions(0);
    // Stops the test on an empty list, since reading s0[0] would then be undefined.
    ASSERT_EQ(s0.size(), 1u);
    EXPECT_EQ(s0[0].conn_id, id);
    EXPECT_EQ(s0[0].video_rtp, 6970);
    EXPECT_EQ(s0[0].video_rtcp, 6971);
    EXPECT_EQ(s0[0].audio_rtp, 6972);
    EXPECT_EQ(s0[0].audio_rtcp, 6973);
    EXPECT_EQ(s0[0].client_ip, 0x0A000002u);
    EXPECT_EQ(s0[0].transport, 1);
    EXPECT_EQ(s0[0].key_wait, 1);
    // A second PLAY for the other stream moves the connection there.
    describe("/1");
    ask("PLAY rtsp://h/1 RTSP/1.0\r\nCSeq: 7\r\nSession: 3\r\n\r\n");
    // A connection is in at most one stream's list: PLAY on stream 1 takes the entry out of stream
    // 0 instead of adding a second.
    EXPECT_TRUE(sessions(0).empty());
    ASSERT_EQ(sessions(1).size(), 1u);
    EXPECT_EQ(rtsp_session_table::find_stream(id), 1);
    EXPECT_EQ(ask("TEARDOWN rtsp://h/1 RTSP/1.0\r\nCSeq: 8\r\nSession: 3\r\n\r\n"), "RTSP/1.0 200 OK\r\nCSeq: 8\r\n\r\n");
    // -1 means the connection has no session in either stream.
    EXPECT_EQ(rtsp_session_table::find_stream(id), -1);
    // The connection keeps its stream and tracks: PLAY plays again, now
    // without the key-picture wait for the transport stream over RTSP.
    config_system().ts_over_rtsp = 1;
    // No new DESCRIBE or SETUP is sent, so the entry can only come from what the connection kept.
    // The switch set just before turns key_wait from 1 to 0.
    ask("PLAY rtsp://h/1 RTSP/1.0\r\nCSeq: 9\r\nSession: 3\r\n\r\n");
    ASSERT_EQ(sessions(1).size(), 1u);
    EXPECT_EQ(sessions(1)[0].key_wait, 0);
}

}  // namespace

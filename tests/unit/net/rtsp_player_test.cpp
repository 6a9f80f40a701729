// Real players against the RTSP server in this process: the RTP outputs of a
// stream are fed with encoded H.264 and AAC in real time, and the ffmpeg
// tools (and GStreamer's rtspsrc where installed) play the stream over TCP
// and UDP and must decode it without an error from the first frame.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/config_records.h"
#include "net/rtsp_manager.h"
#include "net/rtsp_multicast.h"
#include "net/rtsp_sessions.h"
#include "outputs/muxer_output.h"
#include "net/sdp_store.h"
#include "unit/core/config_test_env.h"
#include "unit/outputs/output_test_env.h"
#include "unit/outputs/test_media.h"
#include "unit/net/loopback_client.h"

namespace {

struct run_result {
    int status = -1;
    std::string out, err;
};

// Runs a client command with its standard error in a file.
run_result run_client(const std::string& command) {
    run_result r;
    char name[] = "/tmp/rtsp_player_err_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return r;
    close(fd);
    const std::string err = name;
    FILE* p = popen(("timeout -s KILL 60 " + command + " 2>" + err).c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    r.status = pclose(p);
    std::ifstream f(err);
    // A UDP player looks for free client ports from the same first one as
    // any other player on the machine (tests run side by side) and says so
    // for each one taken: that is no error of the stream.
    std::string line;
    while (std::getline(f, line))
        if (line.find("bind failed: Address already in use") == std::string::npos) r.err += line + "\n";
    unlink(name);
    return r;
}

int lines_of_stream(const std::string& framecrc, int stream) {
    std::istringstream in(framecrc);
    std::string line;
    int n = 0;
    const std::string prefix = std::to_string(stream) + ",";
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

bool have(const char* tool) {
    return system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

class RtspPlayer : public testing::Test {
protected:
    RtspPlayer() {
        rtsp_session_table::clear();
        rtsp_multicast().release_everything();
        reset_sdp_table();
        EXPECT_EQ(start_rtsp_manager_on(0, 0), 0);
        port = the_rtsp_manager()->tcp().bound_port(0);
    }
    ~RtspPlayer() override {
        stop_rtsp_manager();
        reset_sdp_table();
    }

    // Plays `command` (with URL in place of the stream's address) while the
    // stream's RTP outputs are fed in real time, looping the test media.
    run_result play_while_feeding(int stream, const std::string& command,
                                  const std::string& credentials = "") {
        config_stream(stream).venc_codec = 96;
        const auto frames = interleave(test_video(96), test_audio(0));
        muxer_output video, audio;
        video.set_config(test_config(output_rtp_video, 96, 0, stream));
        audio.set_config(test_config(output_rtp_audio, 96, 0, stream));
        // The parameter-set header opens both outputs, which store their SDP.
        const test_frame& header = frames.front();
        EXPECT_EQ(header.kind, 2);
        video.write_video(header.bytes.data(), int(header.bytes.size()), 2, header.pts);
        audio.write_video(header.bytes.data(), int(header.bytes.size()), 2, header.pts);
        EXPECT_NE(build_rtsp_sdp(stream).find("a=control:track2"), std::string::npos);

        std::atomic<bool> done{false};
        std::thread feeder([&] {
            const int64_t span = 4000000;  // the test media's length in microseconds
            const auto start = std::chrono::steady_clock::now();
            for (int loop = 0; loop < 8 && !done; ++loop) {
                for (size_t i = 1; i < frames.size() && !done; ++i) {
                    const test_frame& f = frames[i];
                    const int64_t t = f.pts - test_base_us + loop * span;
                    std::this_thread::sleep_until(start + std::chrono::microseconds(t));
                    if (f.video)
                        video.write_video(f.bytes.data(), int(f.bytes.size()), f.kind, f.pts + loop * span);
                    else
                        audio.write_audio(f.bytes.data(), int(f.bytes.size()), f.pts + loop * span);
                }
            }
        });
        const std::string url = "rtsp://" + credentials + "127.0.0.1:" + std::to_string(port) + "/" +
                                std::to_string(stream);
        std::string line = command;
        line.replace(line.find("URL"), 3, url);
        run_result r = run_client(line);
        done = true;
        feeder.join();
        return r;
    }

    config_test_env config;
    int port = 0;
};

TEST_F(RtspPlayer, FfmpegDecodesBothStreamsOverTcpAndUdpFromTheFirstFrame) {
    struct {
        const char* transport;
        int stream;
    } cases[] = {{"tcp", 0}, {"udp", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.transport) + " stream " + std::to_string(c.stream));
        const run_result r = play_while_feeding(
            c.stream, std::string("ffmpeg -nostdin -v error -rtsp_transport ") + c.transport +
                          " -i URL -frames:v 30 -f framecrc -");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(lines_of_stream(r.out, 0), 30) << r.out;
        EXPECT_GT(lines_of_stream(r.out, 1), 10) << "audio";
    }
}

TEST_F(RtspPlayer, FfprobeSeesVideoAndAudio) {
    const run_result r = play_while_feeding(
        0, "ffprobe -v error -rtsp_transport udp -show_entries stream=codec_name,width,height,sample_rate "
           "-of compact=p=0 URL");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("codec_name=h264|width=320|height=240"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("codec_name=aac|sample_rate=48000"), std::string::npos) << r.out;
}

TEST_F(RtspPlayer, LoginWithAndWithoutCredentials) {
    config_system().httpts_password_enable = 1;
    config_system().html_password.assign("s3cret");
    const std::string cmd = "ffmpeg -nostdin -v error -rtsp_transport tcp -i URL -frames:v 5 -f framecrc -";
    const run_result refused = play_while_feeding(0, cmd);
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("401"), std::string::npos) << refused.err;
    const run_result wrong = play_while_feeding(0, cmd, "daviv:wrong@");
    EXPECT_NE(wrong.status, 0);
    const run_result ok = play_while_feeding(0, cmd, "daviv:s3cret@");
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.err, "");
    EXPECT_EQ(lines_of_stream(ok.out, 0), 5);
}

// Multicast needs the sandbox, whose loopback interface carries the group.
TEST_F(RtspPlayer, FfmpegPlaysTheMulticastGroupInSandbox) {
    config_stream(0).rtsp_enable = 2;
    config_stream(0).rtsp_multicast_ip.assign("239.255.42.2");
    config_stream(0).rtsp_multicast_port = 5004;
    const run_result r = play_while_feeding(
        0, "ffmpeg -nostdin -v error -rtsp_transport udp_multicast -i URL -frames:v 30 -f framecrc -");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines_of_stream(r.out, 0), 30) << r.out;
    // The player's TEARDOWN (or its closed connection) gives the group back.
    EXPECT_TRUE(testnet::eventually([] { return !rtsp_multicast().is_open(0); }));
}

TEST_F(RtspPlayer, GstreamerRtspsrcDecodes) {
    if (!have("gst-launch-1.0") || system("gst-inspect-1.0 rtspsrc >/dev/null 2>&1") != 0 ||
        system("gst-inspect-1.0 avdec_h264 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "GStreamer with rtspsrc and avdec_h264 is not installed";
    for (const char* protocol : {"tcp", "udp"}) {
        SCOPED_TRACE(protocol);
        const run_result r = play_while_feeding(
            0, std::string("gst-launch-1.0 -q rtspsrc location=URL protocols=") + protocol +
                   " name=src src. ! queue ! rtph264depay ! h264parse ! avdec_h264 ! fakesink num-buffers=30"
                   " src. ! queue ! rtpmp4gdepay ! aacparse ! avdec_aac ! fakesink num-buffers=20");
        EXPECT_EQ(r.status, 0) << r.err << r.out;
    }
}

}  // namespace

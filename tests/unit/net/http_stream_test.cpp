// The HTTP media streams on a web server on loopback: real clients (sockets
// of the test, curl, ffprobe) read what the push entry points send.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "unit/test_tools.h"
#include "core/config_records.h"
#include "net/auth.h"
#include "net/http_reply.h"
#include "net/http_stream.h"
#include "net/push_recorder.h"
#include "api/web_manager.h"
#include "outputs/http_stream_buffers.h"
#include "outputs/muxer_write_callbacks.h"
#include "outputs/private_stream.h"
#include "unit/core/config_test_env.h"
#include "unit/net/http_stream_media.h"
#include "unit/net/loopback_client.h"
#include "unit/outputs/test_media.h"

using testnet::connect_to;
using testnet::eventually;
using testnet::send_all;

namespace {

using bytes = std::vector<uint8_t>;

const std::string reply_ts =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-cache\r\n"
    "Access-Control-Allow-Origin: *\r\nServer: Duv\r\n\r\n";
const std::string reply_flv =
    "HTTP/1.1 200 OK\r\nContent-Type: video/flv\r\nServer: Duv\r\nConnection: close\r\nPragma: no-cache\r\n"
    "Cache-Control: no-cache, no-store, must-revalidate\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
const std::string reply_fmp4 =
    "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: video/mp4; charset=utf-8\r\n"
    "Keep-Alive: timeout=15, max=100\r\n\r\n";
const std::string reply_mjpg =
    "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nContent-Type: multipart/x-mixed-replace;boundary=mjpeg88888888\r\n"
    "Access-Control-Allow-Origin: *\r\nServer: Duv\r\nConnection: keep-alive\r\n\r\n";

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

std::string text(const bytes& b) { return std::string(b.begin(), b.end()); }

std::string run(const std::string& command) { return test_command_output(command); }

class http_stream_test : public ::testing::Test {
protected:
    void SetUp() override {
        config_system().http_no_auth = 0;
        server_ = new web_manager(true);
        ASSERT_EQ(server_->start(0, 0), 0);
        port_ = server_->tcp().bound_port(0);
        streams_ = &server_->streams();
        ASSERT_EQ(http_stream::serving(), streams_);
        reset_flv_splitters();
        reset_fmp4_fragmenters();
        reset_ts_segment_buffers();
    }
    void TearDown() override {
        for (int s : sockets_) ::close(s);
        delete server_;
        EXPECT_EQ(http_stream::serving(), nullptr);
        push_recording_enable(false);
        push_records_clear();
    }

    // A client that asked for `path`; waits until it is in the table of
    // `kind` (count clients of that kind and stream in all).
    int client(const std::string& path, http_stream_kind kind, int stream, size_t count) {
        int s = connect_to(port_);
        sockets_.push_back(s);
        send_all(s, get(path));
        EXPECT_TRUE(eventually([&] { return streams_->client_count(kind, stream) >= count; }));
        return s;
    }
    static std::string read_exactly(int s, size_t n) { return testnet::read_bytes(s, n).substr(0, n); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::string saved(const std::string& name, const std::string& body) const {
        write_bytes(dir_.file(name), bytes(body.begin(), body.end()));
        return dir_.file(name);
    }

    config_test_env config_;
    temp_dir dir_;
    web_manager* server_ = nullptr;
    http_stream* streams_ = nullptr;
    int port_ = 0;
    std::vector<int> sockets_;
};

void push_ts_blocks(const bytes& ts, size_t from, size_t to) {
    for (size_t at = from; at < to; at += 7 * 188)
        web_push_ts(0, ts.data() + at, int(std::min<size_t>(7 * 188, to - at)));
}

}  // namespace

// Clients from the start get every block, byte for byte and identical; a
// client that joins later gets every block from then on and can decode it.
TEST_F(http_stream_test, transport_stream_clients) {
    const bytes& ts = stream_media("clients.ts", "-c:a aac -f mpegts");
    const size_t half = ts.size() / (7 * 188) / 2 * (7 * 188);
    const int a = client("/0.ts", stream_kind_ts, 0, 1);
    const int b = client("/0.ts", stream_kind_ts, 0, 2);
    push_ts_blocks(ts, 0, half);
    const int late = client("/0.ts", stream_kind_ts, 0, 3);
    push_ts_blocks(ts, half, ts.size());
    web_push_ts(1, ts.data(), 188);  // another stream: none of these clients
    const std::string whole = reply_ts + text(ts);
    EXPECT_EQ(read_exactly(a, whole.size()), whole);
    EXPECT_EQ(read_exactly(b, whole.size()), whole);
    const std::string tail = read_exactly(late, reply_ts.size() + ts.size() - half);
    ASSERT_EQ(tail.substr(0, reply_ts.size()), reply_ts);
    EXPECT_EQ(tail.substr(reply_ts.size()), text(bytes(ts.begin() + long(half), ts.end())));
    EXPECT_GT(decoded_frames(saved("late.ts", tail.substr(reply_ts.size())), "v:0"), 20);
    EXPECT_EQ(testnet::read_until(a, [](const std::string& g) { return !g.empty(); }, 100), "");
}

// FLV through the real splitter: a client waits for a key frame and then
// gets the stored header block first; a late joiner (curl) gets a stream
// that decodes without a single error from its first byte.
TEST_F(http_stream_test, flv_clients_start_with_header_and_key_frame) {
    const bytes& flv = stream_media("clients.flv", "-c:a aac -f flv");
    push_recording_enable(true);
    push_records_clear();
    const int early = client("/0.flv", stream_kind_flv, 0, 1);
    const size_t cut = flv.size() * 2 / 5;
    auto write = [&](size_t from, size_t to) {
        for (size_t at = from; at < to; at += 32768)
            flv_split_write(stream_opaque(0), const_cast<uint8_t*>(flv.data() + at), int(std::min<size_t>(32768, to - at)));
    };
    write(0, cut);
    const size_t joined_at = push_records("web_push_flv", 0).size();
    auto curl = std::async(std::launch::async, [&] {
        return run("curl -s -N -m 30 " + url("/0.flv") + " -o " + dir_.file("late.flv") + "; echo done");
    });
    ASSERT_TRUE(eventually([&] { return streams_->client_count(stream_kind_flv, 0) >= 2; }));
    write(cut, flv.size());

    // What each client must get: the header block, then every unit from the
    // first key-frame tag pushed after it joined.
    const auto units = push_records("web_push_flv", 0);
    ASSERT_EQ(units[0].kind, 3);
    auto expected_from = [&](size_t joined) {
        std::string body = text(units[0].bytes);
        size_t i = joined;
        while (i < units.size() && units[i].kind != 1) ++i;
        EXPECT_LT(i, units.size());
        for (; i < units.size(); ++i) body += text(units[i].bytes);
        return body;
    };
    const std::string early_body = expected_from(1);
    EXPECT_EQ(read_exactly(early, reply_flv.size() + early_body.size()), reply_flv + early_body);
    const std::string late_body = expected_from(joined_at);
    EXPECT_LT(late_body.size(), early_body.size());
    ASSERT_TRUE(eventually([&] { return read_file(dir_.file("late.flv")).size() >= late_body.size(); }, 20000));
    server_->tcp().close_all();
    EXPECT_EQ(curl.get(), "done\n");
    EXPECT_EQ(read_file(dir_.file("late.flv")), late_body);
    EXPECT_TRUE(ffmpeg_decodes("-i " + dir_.file("late.flv")));
}

// Waiting FLV clients: only a key-frame tag starts them (any tag while the
// stream is audio only); a header block is only stored, never sent as such.
TEST_F(http_stream_test, flv_waiting_clients) {
    const std::string header = "FLV-header-block", key = "key-tag", inter = "inter-tag", audio = "audio-tag";
    auto push = [](int stream, const std::string& b, int kind) {
        web_push_flv(stream, reinterpret_cast<const uint8_t*>(b.data()), int(b.size()), kind);
    };
    // Two requests on one connection: two reply headers, one table entry.
    const int c = connect_to(port_);
    sockets_.push_back(c);
    send_all(c, get("/0.flv") + get("/0.flv"));
    EXPECT_EQ(read_exactly(c, 2 * reply_flv.size()), reply_flv + reply_flv);
    EXPECT_EQ(streams_->client_count(stream_kind_flv, 0), 1u);

    push(0, header, 3);
    push(0, inter, 0);
    push(0, audio, 2);
    EXPECT_EQ(testnet::read_until(c, [](const std::string& g) { return !g.empty(); }, 100), "");
    push(0, key, 1);
    push(0, inter, 0);
    EXPECT_EQ(read_exactly(c, header.size() + key.size() + inter.size()), header + key + inter);

    // Audio only: the next tag of any kind starts a waiting client.
    config_system().audio_only = 1;
    const int a = client("/1.flv", stream_kind_flv, 1, 1);
    EXPECT_EQ(read_exactly(a, reply_flv.size()), reply_flv);
    push(1, header, 3);
    push(1, audio, 2);
    EXPECT_EQ(read_exactly(a, header.size() + audio.size()), header + audio);
    config_system().audio_only = 0;
}

// Fragmented MP4 through the real fragmenter: a client starts with the
// stored init segment and the next fragment and decodes cleanly; a client of
// a stream that has no init segment yet gets fragments without one.
TEST_F(http_stream_test, fmp4_clients_start_with_init_segment) {
    const bytes& mp4 = stream_media("clients.mp4", "-c:a aac -f mp4 -movflags frag_keyframe+empty_moov+default_base_moof");
    const int bare = client("/1.mp4", stream_kind_fmp4, 1, 1);
    const std::string fragment = "moof-and-mdat";
    web_push_fmp4(1, reinterpret_cast<const uint8_t*>(fragment.data()), int(fragment.size()), 1);
    EXPECT_EQ(read_exactly(bare, reply_fmp4.size() + fragment.size()), reply_fmp4 + fragment);

    push_recording_enable(true);
    push_records_clear();
    const size_t cut = mp4.size() / 2;
    fmp4_write(stream_opaque(0), const_cast<uint8_t*>(mp4.data()), int(cut));
    const size_t joined_at = push_records("web_push_fmp4", 0).size();
    const int late = client("/0.mp4", stream_kind_fmp4, 0, 1);
    fmp4_write(stream_opaque(0), const_cast<uint8_t*>(mp4.data() + cut), int(mp4.size() - cut));
    const auto units = push_records("web_push_fmp4", 0);
    ASSERT_GT(units.size(), joined_at);
    std::string body = text(units[0].bytes);
    for (size_t i = joined_at; i < units.size(); ++i) body += text(units[i].bytes);
    const std::string got = read_exactly(late, reply_fmp4.size() + body.size());
    EXPECT_EQ(got, reply_fmp4 + body);
    EXPECT_TRUE(ffmpeg_decodes("-i " + saved("late.mp4", got.substr(reply_fmp4.size()))));
}

// The private stream: the server's standard empty reply, then one packet per
// frame; a small reader takes the headers apart and the frames decode.
TEST_F(http_stream_test, private_stream_packets) {
    const auto& video = test_video(96);
    const int a = client("/0.pte", stream_kind_private, 0, 1);
    const int b = client("/0.pte", stream_kind_private, 0, 2);
    size_t total = 0;
    int frames = 0;
    for (const auto& f : video) {
        send_private_video(0, 96, f.bytes.data(), int(f.bytes.size()), f.kind, f.pts);
        if (f.kind != 2) {
            total += f.bytes.size() + 16;
            ++frames;
        }
    }
    const std::string head = http_200_header(0, "", true);
    EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos);
    const std::string got = read_exactly(a, head.size() + total);
    EXPECT_EQ(read_exactly(b, head.size() + total), got);
    ASSERT_EQ(got.substr(0, head.size()), head);

    std::string annexb;
    int packets = 0, keys = 0;
    for (size_t at = head.size(); at + 16 <= got.size(); ++packets) {
        const private_header h = private_header_read(reinterpret_cast<const uint8_t*>(got.data() + at));
        ASSERT_GE(h.size, 16u);
        ASSERT_LE(at + h.size, got.size());
        EXPECT_EQ(h.version, 1);
        EXPECT_EQ(h.type, 100);
        EXPECT_EQ(h.channel, 0);
        keys += h.flags == 1;
        annexb += got.substr(at + 16, h.size - 16);
        at += h.size;
    }
    EXPECT_EQ(packets, frames);
    EXPECT_EQ(keys, 4);
    EXPECT_EQ(decoded_frames("-f h264 " + saved("private.h264", annexb), "v:0"), frames);
}

// A private-stream packet is only made while someone reads the stream: a
// client of that stream (not of the other one), or the push recorder.
TEST_F(http_stream_test, private_packets_made_only_for_a_reader) {
    push_recording_enable(false);
    EXPECT_FALSE(web_private_wanted(0));
    EXPECT_FALSE(web_private_wanted(1));
    const int a = client("/0.pte", stream_kind_private, 0, 1);
    EXPECT_TRUE(web_private_wanted(0));
    EXPECT_FALSE(web_private_wanted(1));
    close(a);
    sockets_.pop_back();
    ASSERT_TRUE(eventually([this] { return streams_->client_count(stream_kind_private, 0) == 0; }));
    EXPECT_FALSE(web_private_wanted(0));
    push_recording_enable(true);
    EXPECT_TRUE(web_private_wanted(1));
}

// JPEG pictures: the latest one on request, every one to MJPEG clients.
TEST_F(http_stream_test, jpeg_and_mjpeg) {
    auto jpg = [this] {
        const int s = connect_to(port_);
        sockets_.push_back(s);
        send_all(s, get("/0.jpg"));
        return testnet::read_until(s, [](const std::string& g) {
            const size_t end = g.find("\r\n\r\n");
            return end != std::string::npos &&
                   g.size() >= end + 4 + strtoul(g.c_str() + g.find("Content-Length: ") + 16, nullptr, 10);
        });
    };
    const std::string jpeg_head =
        "HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: image/jpeg\r\nCache-Control: no-cache\r\n"
        "Access-Control-Allow-Origin: *\r\nServer: Duv\r\n\r\n";
    auto with_length = [&](size_t n) {
        std::string h = jpeg_head;
        return h.replace(h.find("%d"), 2, std::to_string(n));
    };
    EXPECT_EQ(jpg(), with_length(0));

    const bytes& picture = stream_media("picture.jpg", "-frames:v 1 -c:v mjpeg -f mjpeg", "-f lavfi -i testsrc=size=320x240");
    const int m1 = client("/0.mjpg", stream_kind_mjpeg, 0, 1);
    const int m2 = client("/0.mjpg", stream_kind_mjpeg, 0, 2);
    const bytes second(picture.begin(), picture.begin() + long(picture.size() / 2));
    web_push_jpeg(0, picture.data(), int(picture.size()));
    web_push_jpeg(0, second.data(), int(second.size()));
    EXPECT_EQ(jpg(), with_length(second.size()) + text(second));
    auto part = [](const bytes& p) {
        return "--mjpeg88888888\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(p.size()) +
               "\r\n\r\n" + text(p) + "\r\n";
    };
    const std::string expected = reply_mjpg + part(picture) + part(second);
    EXPECT_EQ(read_exactly(m1, expected.size()), expected);
    EXPECT_EQ(read_exactly(m2, expected.size()), expected);
    // The stream 1 picture URI has none yet.
    const int s = connect_to(port_);
    sockets_.push_back(s);
    send_all(s, get("/1.jpg"));
    EXPECT_EQ(read_exactly(s, with_length(0).size()), with_length(0));
}

// HLS from memory: segments cut by the segment buffer, a playlist that
// ffprobe's HLS demuxer follows, segments fetched byte for byte; unknown
// names fall back to the static-file reply.
TEST_F(http_stream_test, hls_playlist_and_segments) {
    const bytes& ts = stream_media("hls.ts", "-c:a aac -f mpegts");
    const int s0 = connect_to(port_);
    sockets_.push_back(s0);
    send_all(s0, get("/0.m3u8"));
    EXPECT_NE(testnet::read_until(s0, [](const std::string& g) { return g.find("\r\n\r\n") != std::string::npos; })
                  .find("404 Not Found"),
              std::string::npos);

    const size_t half = ts.size() / 188 / 2 * 188;
    ts_segment_write(stream_opaque(0), const_cast<uint8_t*>(ts.data()), int(half));
    ts_segment_write(stream_opaque(0), nullptr, 2000000);
    ts_segment_write(stream_opaque(0), const_cast<uint8_t*>(ts.data() + half), int(ts.size() - half));
    ts_segment_write(stream_opaque(0), nullptr, 2000000);

    const std::string playlist = streams_->playlist(0).text();
    ASSERT_NE(playlist.find("#EXT-X-MEDIA-SEQUENCE:100\n#EXT-X-TARGETDURATION:11\n#EXTINF:2,\n0_"), std::string::npos);
    const std::string listing = run("curl -s -m 10 -i " + url("/0.m3u8"));
    EXPECT_NE(listing.find("Content-Type: application/vnd.apple.mpegurl\r\n"), std::string::npos);
    EXPECT_EQ(listing.substr(listing.find("\r\n\r\n") + 4), playlist);

    const std::string probe = run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + url("/0.m3u8"));
    EXPECT_NE(probe.find("h264"), std::string::npos) << probe;
    EXPECT_NE(probe.find("aac"), std::string::npos) << probe;

    // The names in the playlist, fetched by curl.
    std::vector<std::string> names;
    for (size_t at = playlist.find("0_"); at != std::string::npos; at = playlist.find("0_", at + 1))
        names.push_back(playlist.substr(at, playlist.find('\n', at) - at));
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(run("curl -s -m 10 " + url("/" + names[0])), text(bytes(ts.begin(), ts.begin() + long(half))));
    EXPECT_EQ(run("curl -s -m 10 " + url("/some/dir/" + names[1])), text(bytes(ts.begin() + long(half), ts.end())));
    for (const char* missing : {"/0_999999.ts", "/5_0.ts", "/0-1.ts"})
        EXPECT_EQ(run("curl -s -m 10 -o /dev/null -w '%{http_code}' " + url(missing)), "404") << missing;
}

// A connection leaves every table when it closes, whatever it asked for.
TEST_F(http_stream_test, closed_connection_leaves_every_table) {
    const int c = connect_to(port_);
    send_all(c, get("/0.ts") + get("/0.flv") + get("/0.mp4") + get("/0.pte") + get("/0.mjpg") + get("/1.ts"));
    const http_stream_kind kinds[] = {stream_kind_ts, stream_kind_flv, stream_kind_fmp4, stream_kind_private,
                                      stream_kind_mjpeg};
    ASSERT_TRUE(eventually([&] {
        for (auto k : kinds)
            if (streams_->client_count(k, 0) != 1) return false;
        return streams_->client_count(stream_kind_ts, 1) == 1;
    }));
    ::close(c);
    ASSERT_TRUE(eventually([&] {
        for (int s = 0; s < 2; ++s)
            for (auto k : kinds)
                if (streams_->client_count(k, s) != 0) return false;
        return true;
    }));
    const bytes block(188, 0x47);
    web_push_ts(0, block.data(), 188);  // no one left to address
}

// The TS client count across what the main thread does between two passes:
// emptying the stream buffers leaves the table alone (a client stays
// counted and served); closing every connection (kick_all) empties it, and
// a client that connects right after the kick, while the closes are still
// being handled, is counted and served once they are.
TEST_F(http_stream_test, ts_clients_counted_across_passes_and_a_kick) {
    const bytes block(188, 0x47);
    const int before = client("/0.ts", stream_kind_ts, 0, 1);
    ASSERT_EQ(read_exactly(before, reply_ts.size()), reply_ts);
    reset_flv_splitters();
    reset_fmp4_fragmenters();
    reset_ts_segment_buffers();
    EXPECT_EQ(streams_->client_count(stream_kind_ts, 0), 1u);
    web_push_ts(0, block.data(), 188);
    EXPECT_EQ(read_exactly(before, block.size()), text(block));

    const int kept = client("/0.ts", stream_kind_ts, 0, 2);
    server_->tcp().close_all();
    const int after = connect_to(port_);
    sockets_.push_back(after);
    send_all(after, get("/0.ts"));
    EXPECT_TRUE(testnet::read_to_close(before));
    EXPECT_TRUE(testnet::read_to_close(kept));
    // Closes are heard of after the sockets close: the count settles at the
    // one live client, which is the new one.
    EXPECT_EQ(read_exactly(after, reply_ts.size()), reply_ts);
    EXPECT_TRUE(eventually([&] { return streams_->client_count(stream_kind_ts, 0) == 1; }));
    web_push_ts(0, block.data(), 188);
    EXPECT_EQ(read_exactly(after, block.size()), text(block));
    EXPECT_EQ(streams_->client_count(stream_kind_ts, 0), 1u);
}

// An FLV client that stops reading is cut off once more than 3 MiB wait for
// it, instead of queueing the stream without bound; a reading client of the
// same stream keeps everything.
TEST_F(http_stream_test, stalled_flv_client_is_cut_off) {
    const int stalled = connect_to(port_, 4096);
    sockets_.push_back(stalled);
    send_all(stalled, get("/0.flv"));
    const int reader = client("/0.flv", stream_kind_flv, 0, 2);
    const bytes tag(100000, 0x17);
    std::atomic<size_t> received{0};
    auto reading = std::async(std::launch::async, [&] {
        char buf[65536];
        for (;;) {
            const ssize_t n = recv(reader, buf, sizeof buf, 0);
            if (n <= 0) return;
            received += size_t(n);
        }
    });
    size_t pushed = reply_flv.size();
    for (int i = 0; i < 300; ++i) {
        // The reader is never more than 1 MB behind; the stalled client is.
        ASSERT_TRUE(eventually([&] { return received + 1000000 >= pushed; }));
        web_push_flv(0, tag.data(), int(tag.size()), 1);
        pushed += tag.size();
    }
    EXPECT_TRUE(eventually([&] { return streams_->client_count(stream_kind_flv, 0) == 1; }));
    EXPECT_TRUE(eventually([&] { return received == pushed; }));
    ::shutdown(reader, SHUT_RDWR);
    reading.get();
}

// A stream URI equal to a path registered before it keeps that handler.
TEST(http_stream_uris, earlier_paths_keep_their_handler) {
    config_test_env config;
    config_stream(0).http_jpg_uri.assign("/threads");
    web_manager server(true);
    ASSERT_EQ(server.start(0, 0), 0);
    const int s = connect_to(server.tcp().bound_port(0));
    send_all(s, get("/threads?user=" + std::string(web_user_name) + "&pass=" + config_system().html_password.get()));
    const std::string got = testnet::read_until(s, [](const std::string& g) { return g.find("</") != std::string::npos; });
    EXPECT_EQ(got.find("image/jpeg"), std::string::npos) << got;
    EXPECT_NE(got.find("text/xml"), std::string::npos);
    ::close(s);
}

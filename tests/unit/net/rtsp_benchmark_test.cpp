// Benchmark, not a test: run explicitly with
//   unit_tests --gtest_also_run_disabled_tests --gtest_filter='*RtspBenchmark*'
// It prints the CPU time of rtsp_send_packet per packet and per client for an
// 8 Mbit/s stream of 1200-byte RTP packets, paced in real time, to 1, 50 and
// 200 UDP clients and to 50 interleaved clients on loopback, and the packets
// the clients did not receive. DISABLED_MainThreadAtTheGoal feeds 500 UDP and
// 100 interleaved clients at once and prints the feeding (main) thread's
// share of a core, the whole process's, and the loss. Nothing is asserted
// about the times.
#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>
#include <unistd.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/config_records.h"
#include "core/file_utils.h"
#include "net/rtsp_manager.h"
#include "net/rtsp_multicast.h"
#include "net/rtsp_sessions.h"
#include "unit/core/config_test_env.h"
#include "unit/net/rtsp_test_client.h"

namespace {

// Only CPU time charged to the calling thread counts, so sleeping and the work of other threads
// stay out. A difference means something only between two calls made on the same thread.
double thread_cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Counts what arrives on the descriptors until stopped.
class drain {
public:
    // The thread starts in the constructor's body, when the flag and the counters are already
    // initialised. It holds `this` and polls the descriptors without owning them: the caller must
    // keep them open until stop() has returned.
    drain(std::vector<int> fds, bool stream) : fds_(std::move(fds)), stream_(stream) {
        thread_ = std::thread([this] { run(); });
    }
    ~drain() { stop(); }
    // Returns only after run() has drained what was still arriving, so the counters are final
    // afterwards. The joinable() check lets the destructor call it again after an explicit stop.
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Counts successful recv calls. That equals packets on UDP sockets only; on a stream one call
    // may return part of a frame or several, so callers use bytes() there.
    uint64_t datagrams() const { return datagrams_; }
    uint64_t bytes() const { return bytes_; }

private:
    void run() {
        std::vector<pollfd> p;
        for (int fd : fds_) p.push_back({fd, POLLIN, 0});
        std::vector<char> buf(1 << 16);
        int quiet = 0;
        // Being told to stop is not enough: three polls in a row must also have found nothing,
        // each waiting up to 50 ms. Any traffic sets the count back to 0, so packets still in
        // flight when stop() is called are counted.
        while (!done_ || quiet < 3) {
            int n = poll(p.data(), p.size(), 50);
            if (n <= 0) {
                ++quiet;
                continue;
            }
            quiet = 0;
            for (auto& e : p) {
                if (!(e.revents & POLLIN)) continue;
                // A UDP socket is read until it is empty, a stream socket once per poll round, so
                // one busy connection does not hold up the rest.
                for (;;) {
                    ssize_t got = recv(e.fd, buf.data(), buf.size(), MSG_DONTWAIT);
                    if (got <= 0) break;
                    bytes_ += uint64_t(got);
                    ++datagrams_;
                    if (stream_) break;
                }
            }
        }
    }
    std::vector<int> fds_;
    bool stream_;
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> datagrams_{0}, bytes_{0};
    std::thread thread_;
};

// Sends `seconds` of an 8 Mbit/s video stream (key picture first) in real
// time; the CPU seconds spent inside rtsp_send_packet.
double feed(int seconds, int& packets) {
    // Integer division: 1000000 / 1200 gives 833 packets a second, so 3 seconds are 2499 packets.
    const int per_second = 8000000 / 8 / 1200;
    packets = per_second * seconds;
    std::string p(1200, '\x41');
    // 0x80 is RTP version 2 without padding, extension or CSRC entries, so the header is 12 bytes
    // and the payload starts at p[12]. The timestamp and SSRC bytes keep the 0x41 filling and are
    // the same in every packet.
    p[0] = char(0x80);
    p[1] = char(96);
    // Read as an H.264 NAL header, 0x65 has type 5, a key picture's slice; 0x41, set after the
    // first packet, has type 1, an ordinary slice.
    p[12] = char(0x65);
    double cpu = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < packets; ++i) {
        // Each deadline is counted from the start, not from the previous packet, so delays do not
        // add up; after a late wake-up the overdue packets go out at once. The cast matters: in 32
        // bits i * 1000000 would overflow from i = 2148, within the third second.
        std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i) * 1000000 / per_second));
        // The RTP sequence number, high byte first. It wraps to 0 after 65536 packets, about 79
        // seconds.
        p[2] = char(i >> 8);
        p[3] = char(i);
        const double before = thread_cpu_seconds();
        rtsp_send_packet(0, 1, reinterpret_cast<const uint8_t*>(p.data()), int(p.size()));
        cpu += thread_cpu_seconds() - before;
        if (i == 0) p[12] = char(0x41);
    }
    return cpu;
}

// UDP clients are put straight into the session table, without any RTSP exchange; interleaved ones
// need a real connection and go through DESCRIBE, SETUP and PLAY. Each round starts from an empty
// table, so feed() reaches only that round's clients.
TEST(RtspBenchmark, DISABLED_DeliveryCostPerPacket) {
    config_test_env config;
    config_stream(0).venc_codec = 96;
    rtsp_session_table::clear();
    ASSERT_EQ(start_rtsp_manager_on(0, 0), 0);
    const int port = the_rtsp_manager()->tcp().bound_port(0);
    const int seconds = 3;

    for (int clients : {1, 50, 200}) {
        std::vector<std::unique_ptr<rtsptest::udp_rx>> rx;
        std::vector<int> fds;
        for (int i = 0; i < clients; ++i) {
            rx.emplace_back(new rtsptest::udp_rx());
            // Asks for 4 MiB; Linux silently caps this at net.core.rmem_max, which can affect the
            // loss printed.
            int size = 4 << 20;
            setsockopt(rx.back()->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            fds.push_back(rx.back()->fd());
            rtsp_session s;
            // Made-up ids, 1000000, 1000002 and so on, distinct for each client: no connection
            // stands behind these sessions.
            s.conn_id = 1000000 + 2 * uint32_t(i);
            // Both ports name the same socket, so the drain counts whatever arrives for either.
            s.video_rtp = rx.back()->port();
            s.video_rtcp = rx.back()->port();
            s.client_ip = 0x7F000001;
            s.transport = 1;
            s.key_wait = 1;
            rtsp_session_table::insert(0, s);
        }
        drain d(fds, false);
        int packets = 0;
        const double cpu = feed(seconds, packets);
        d.stop();
        const double expected = double(packets) * clients;
        printf("UDP %3d clients: %.2f us per packet, %.3f us per packet and client, %.4f%% lost\n", clients,
               cpu / packets * 1e6, cpu / packets / clients * 1e6, 100.0 * (expected - double(d.datagrams())) / expected);
        rtsp_session_table::clear();
    }

    {
        const int clients = 50;
        std::vector<std::unique_ptr<rtsptest::control>> c;
        std::vector<int> fds;
        size_t leftover = 0;
        for (int i = 0; i < clients; ++i) {
            c.emplace_back(new rtsptest::control(port));
            auto& k = *c.back();
            ASSERT_EQ(k.ask("DESCRIBE rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 1\r\n\r\n").status, 200);
            ASSERT_EQ(k.ask("SETUP rtsp://127.0.0.1/0/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n").status, 200);
            ASSERT_EQ(k.ask("PLAY rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 3\r\n\r\n").status, 200);
            // The drain counts only what it reads itself, so bytes already held by the control
            // client are added to its total later.
            leftover += k.pending();
            fds.push_back(k.fd());
        }
        // Feeding must wait until every session is in the table, because the expected count
        // assumes that each client gets every packet from the first on.
        ASSERT_TRUE(testnet::eventually([&] {
            std::vector<rtsp_session> s;
            rtsp_session_table::snapshot(0, s);
            return s.size() == size_t(clients);
        }));
        drain d(fds, true);
        int packets = 0;
        const double cpu = feed(seconds, packets);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the connection threads finish
        d.stop();
        // Interleaving puts 4 bytes before each packet: '$', the channel and a 16-bit length. 2499
        // packets to 50 clients are 124950 frames, or 150439800 bytes.
        const double frames = double(d.bytes() + leftover) / (1200 + 4);
        const double expected = double(packets) * clients;
        printf("interleaved %d clients: %.2f us per packet, %.3f us per packet and client, %.4f%% lost\n", clients,
               cpu / packets * 1e6, cpu / packets / clients * 1e6, 100.0 * (expected - frames) / expected);
    }
    stop_rtsp_manager();
}

// Covers all threads of the process, the drains too, so its share of wall time can exceed 100%.
double process_cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU seconds of this process's threads with the given kernel name.
double named_threads_cpu_seconds(const std::string& name) {
    double total = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string stat = read_file(std::string("/proc/self/task/") + e->d_name + "/stat");
        // A thread name may itself contain spaces or parentheses, so it runs from the first '(' to
        // the last ')'.
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        // An exact match: "rtsp_sender" does not take in "rtsp_sender2", so callers add the two.
        // Threads sharing a name are summed.
        if (stat.substr(open + 1, close - open - 1) != name) continue;
        // Fields after the name: state is field 3, utime 14, stime 15.
        std::vector<std::string> fields;
        // Skips ") ", which makes fields[0] field 3; field n is at n - 3, so utime is at 11 and
        // stime at 12.
        size_t at = close + 2;
        while (at < stat.size()) {
            size_t end = stat.find(' ', at);
            if (end == std::string::npos) end = stat.size();
            fields.push_back(stat.substr(at, end - at));
            at = end + 1;
        }
        // Both values are in clock ticks: at 100 ticks a second, 250 + 50 make 3.0 seconds.
        if (fields.size() > 12) total += (atof(fields[11].c_str()) + atof(fields[12].c_str())) / double(sysconf(_SC_CLK_TCK));
    }
    closedir(d);
    return total;
}

TEST(RtspBenchmark, DISABLED_MainThreadAtTheGoal) {
    config_test_env config;
    config_stream(0).venc_codec = 96;
    rtsp_session_table::clear();
    ASSERT_EQ(start_rtsp_manager_on(0, 0), 0);
    tcp_limits limits = the_rtsp_manager()->tcp().limits();
    limits.per_address = 1000;
    the_rtsp_manager()->tcp().set_limits(limits);
    const int port = the_rtsp_manager()->tcp().bound_port(0);
    const char* seconds_text = getenv("RTSP_BENCH_SECONDS");
    const int seconds = seconds_text ? atoi(seconds_text) : 5;
    const int udp_clients = 500, tcp_clients = 100;

    std::vector<std::unique_ptr<rtsptest::udp_rx>> rx;
    std::vector<int> udp_fds, tcp_fds;
    for (int i = 0; i < udp_clients; ++i) {
        rx.emplace_back(new rtsptest::udp_rx());
        int size = 1 << 20;
        setsockopt(rx.back()->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        udp_fds.push_back(rx.back()->fd());
        rtsp_session s;
        s.conn_id = 1000000 + 2 * uint32_t(i);
        s.video_rtp = rx.back()->port();
        s.video_rtcp = rx.back()->port();
        s.client_ip = 0x7F000001;
        s.transport = 1;
        s.key_wait = 1;
        rtsp_session_table::insert(0, s);
    }
    std::vector<std::unique_ptr<rtsptest::control>> c;
    size_t leftover = 0;
    for (int i = 0; i < tcp_clients; ++i) {
        c.emplace_back(new rtsptest::control(port));
        auto& k = *c.back();
        ASSERT_EQ(k.ask("DESCRIBE rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 1\r\n\r\n").status, 200);
        ASSERT_EQ(k.ask("SETUP rtsp://127.0.0.1/0/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n").status, 200);
        ASSERT_EQ(k.ask("PLAY rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 3\r\n\r\n").status, 200);
        leftover += k.pending();
        int size = 4 << 20;
        setsockopt(k.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        tcp_fds.push_back(k.fd());
    }
    ASSERT_TRUE(testnet::eventually([&] {
        std::vector<rtsp_session> s;
        rtsp_session_table::snapshot(0, s);
        return s.size() == size_t(udp_clients + tcp_clients);
    }));
    // Two drains, because UDP loss is worked out from datagrams and interleaved loss from bytes.
    drain du(udp_fds, false), dt(tcp_fds, true);
    int packets = 0;
    // The starting values are taken after all clients are set up, which keeps the cost of the
    // handshakes out of the results.
    const auto wall_start = std::chrono::steady_clock::now();
    const double process_start = process_cpu_seconds();
    const double sender_start = named_threads_cpu_seconds("rtsp_sender") + named_threads_cpu_seconds("rtsp_sender2");
    const double cpu = feed(seconds, packets);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    // Read as soon as feeding ends, so work done later on a backlog is not included.
    const double process = process_cpu_seconds() - process_start;
    // How far the sending side is behind when the feeding ends.
    const auto behind_start = std::chrono::steady_clock::now();
    rtsp_wait_sent();
    const double behind = std::chrono::duration<double>(std::chrono::steady_clock::now() - behind_start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // let the connection threads finish
    // Read after the wait, so it includes the backlog, and before the manager stops: a thread that
    // has ended is no longer listed under /proc/self/task.
    const double sender = named_threads_cpu_seconds("rtsp_sender") + named_threads_cpu_seconds("rtsp_sender2") - sender_start;
    du.stop();
    dt.stop();
    const double udp_expected = double(packets) * udp_clients, tcp_expected = double(packets) * tcp_clients;
    const double frames = double(dt.bytes() + leftover) / (1200 + 4);
    printf("%d UDP + %d interleaved clients, 8 Mbit/s, %d s: main thread %.1f%% of a core, sending thread "
           "%.1f%% (both), behind %.0f ms at the end, process %.1f%% (drains included), UDP lost %.4f%%, interleaved lost %.4f%%\n",
           udp_clients, tcp_clients, seconds, 100 * cpu / wall, 100 * sender / wall, behind * 1000, 100 * process / wall,
           100.0 * (udp_expected - double(du.datagrams())) / udp_expected, 100.0 * (tcp_expected - frames) / tcp_expected);
    // The drains have stopped by now, so no thread still polls the descriptors closed here.
    c.clear();
    stop_rtsp_manager();
}

}  // namespace

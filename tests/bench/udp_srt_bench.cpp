// CPU use of the UDP sender and the main thread's cost per transport-stream
// block (figures to report, not a timed test):
//   - the "udp_sender" thread idle (empty queue) and pacing 8 and 20 Mbit/s
//     of 1316-byte datagrams to a loopback socket;
//   - muxer_manager::write_ts_block per block with UDP on, with an SRT
//     listener serving three loopback clients, with the SRT caller queue on,
//     and all three at once.
#include <arpa/inet.h>
#include <srt/srt.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/config_records.h"
#include "outputs/muxer_manager.h"
#include "outputs/push_seams.h"
#include "outputs/udp_sender.h"
#include "tests/bench/thread_cpu.h"

namespace {

// Opens a UDP socket on loopback with port 0, so the kernel picks a free port, which port_of reads
// back. The caller closes the descriptor.
int loopback_sink() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return fd;
}
int port_of(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}
// Drains a socket so that the sender's datagrams are really delivered.
void drain(int fd, const std::atomic<bool>& run) {
    std::vector<char> b(65536);
    // The 100-ms timeout makes recv return even when nothing arrives, so the loop sees run turn
    // false and the caller's join can finish.
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (run) recv(fd, b.data(), b.size(), 0);
}

// CPU time of the calling thread only: neither its sleeps nor the work of other threads is
// included.
double thread_cpu_us() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// Runs one sender for the given time and prints the CPU its thread used. With kbps 0 nothing is
// pushed, but the sender still gets a rate of 8 Mbit/s.
void sender_cpu(int kbps, double seconds) {
    const int sink = loopback_sink();
    std::atomic<bool> run{true};
    std::thread reader(drain, sink, std::cref(run));
    udp_sender u;
    u.open(nullptr, 0);
    u.set_rate(kbps ? kbps * 1000 : 8000000);
    u.start("127.0.0.1", port_of(sink), 64);
    // Keeps the start-up work of the threads out of the first reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto a = thread_cpu_ns();
    const std::vector<uint8_t> d(1316, 0x47);
    const auto t0 = std::chrono::steady_clock::now();
    long sent = 0;
    if (kbps) {
        // Datagrams per second: 8000 kbit/s over 10528 bits each is about 760, and 20000 kbit/s
        // about 1900.
        const double per_s = kbps * 1000.0 / (1316 * 8);
        for (; sent < long(per_s * seconds); ++sent) {
            u.push(d.data(), int(d.size()));
            // Each deadline is counted from t0 and not from the last wake-up, so late wake-ups
            // don't add up and lower the rate.
            std::this_thread::sleep_until(t0 + std::chrono::microseconds(long((sent + 1) * 1e6 / per_s)));
        }
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    const auto b = thread_cpu_ns();
    // The temporary string lives until printf returns, so its c_str() pointer is still valid
    // there.
    printf("udp_sender %s: %.1f us CPU per second (%ld datagrams)\n",
           kbps ? (std::to_string(kbps / 1000) + " Mbit/s").c_str() : "idle", cpu_us_per_s(a, b, "udp_sender", seconds),
           sent);
    // The sender stops first, then the reader. The socket is closed only after the join, because
    // the reader uses the descriptor until it ends.
    u.stop();
    run = false;
    reader.join();
    close(sink);
}

// Connects a live-mode client to a loopback port and returns its socket, or -1 if the connection
// fails.
int srt_client(int port) {
    const int s = srt_create_socket();
    const int live = SRTT_LIVE;
    srt_setsockopt(s, 0, SRTO_TRANSTYPE, &live, sizeof live);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return srt_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == SRT_ERROR ? -1 : s;
}

// Sets up channel 0 with the chosen outputs, feeds it paced blocks and prints the mean cost of one
// call. Each switch is written in every call, so nothing stays enabled from the previous case.
void block_cost(const char* label, bool udp, bool listener, bool caller) {
    auto& sc = config_stream(0);
    const int sink = loopback_sink();
    std::atomic<bool> run{true};
    std::thread reader(drain, sink, std::cref(run));
    sc.multicast_enable = udp;
    sc.multicast_ip.assign("127.0.0.1");
    sc.multicast_port = static_cast<uint32_t>(port_of(sink));
    sc.venc_ts_muxrate = 20000;
    sc.srt_enable = listener;
    sc.srt_port = 19400;
    sc.srt_publish_enable = caller;
    sc.srt_publish_uri.assign("srt://127.0.0.1:19401");
    // The caller thread stays in its retry pause: the cost measured is the
    // main thread's copy into the queue.
    muxer_manager::seams().pause = [](int s, int) { return muxer_manager::instance().wait_stop(s, 600000); };
    // Set before start, so the pause is in place when the output threads begin.
    muxer_manager& m = muxer_manager::instance();
    m.start(0, 0);
    std::vector<int> clients;
    std::vector<std::thread> readers;
    std::atomic<bool> reading{true};
    if (listener) {
        // The clients connect after start, which has to open the listener first.
        for (int i = 0; i < 3; ++i) clients.push_back(srt_client(19400));
        for (int c : clients)
            readers.emplace_back([c, &reading] {
                char b[1500];
                const int ms = 100;
                // As in drain, the timeout lets a reader notice that reading has ended.
                srt_setsockopt(c, 0, SRTO_RCVTIMEO, &ms, sizeof ms);
                while (reading) srt_recvmsg(c, b, sizeof b);
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const std::vector<uint8_t> block(7 * 188, 0x47);
    const int blocks = 2000;  // 7 packets each: 20 Mbit/s for about 1 s
    double cpu = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < blocks; ++i) {
        // Both clock readings sit tightly around the call, so the pacing below is not part of the
        // sum.
        const double c0 = thread_cpu_us();
        m.write_ts_block(0, block.data(), int(block.size()));
        cpu += thread_cpu_us() - c0;
        // 1316 bytes at 20 Mbit/s last about 526 us, so 2000 blocks take about 1.05 s.
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(i * 526));
    }
    printf("write_ts_block, %s: %.2f us main-thread CPU per block\n", label, cpu / blocks);
    m.stop(0, 0);
    // The manager is a single shared instance, so the queue is emptied and the default seams are
    // put back for the next case.
    m.srt_queue(0).clear();
    muxer_manager::seams() = push_seams();
    // The readers must be joined before their SRT sockets are closed.
    reading = false;
    for (auto& t : readers) t.join();
    for (int c : clients) srt_close(c);
    run = false;
    reader.join();
    close(sink);
}

}  // namespace

int main() {
    config_set_defaults();
    config_stream(0).venc_width = 1280;
    config_stream(0).venc_height = 720;
    // The 0 is the idle case. Each run lasts 5 s, plus the short start-up pause.
    for (int kbps : {0, 8000, 20000}) sender_cpu(kbps, 5);
    block_cost("UDP only", true, false, false);
    block_cost("SRT listener, 3 clients", false, true, false);
    block_cost("SRT caller queue", false, false, true);
    block_cost("all three", true, true, true);
    return 0;
}

// Benchmark, not a test: run explicitly with
//   unit_tests --gtest_also_run_disabled_tests --gtest_filter='*http_stream_benchmark*'
// One 8 Mbit/s transport stream, pushed in real time through web_push_ts in
// blocks of 7 packets (the TS output's usual write size) and of 43 packets
// (its largest), to 1, 100 and 500 HTTP clients on loopback. The
// clients run in a child process (so their reading costs the server
// nothing); they check that every client got every byte, in order. Printed:
// CPU time of the server process per client-megabit, its share of one core,
// and its memory; and the server's own time (the process's without the
// benchmark thread's pacing, polling and forking, but with its time inside
// the pushes) while streaming and over the clients' whole life, from their
// connecting to their threads being gone, as nginx is measured. Nothing is
// asserted about the times.
// HTTP_TS_BENCH="7:500" runs only that block size and client count (for a
// profiler); tools/bench/http_ts_vs_nginx.sh measures nginx at the same load.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/web_manager.h"
#include "core/config_records.h"
#include "core/file_utils.h"
#include "net/http_stream.h"
#include "net/media_sender.h"
#include "unit/core/config_test_env.h"
#include "unit/net/loopback_client.h"

namespace {

constexpr int bit_rate = 8000000;
constexpr int seconds = 6;
constexpr int max_clients = 500;
const char reply_ts[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-cache\r\n"
    "Access-Control-Allow-Origin: *\r\nServer: Duv\r\n\r\n";

uint8_t pattern(uint64_t at) { return uint8_t((at * 2654435761u) >> 13); }
// The pattern repeats every 2^21 bytes (a step of 2^21 adds a multiple of 256
// before the cut to 8 bits): the clients compare against one period of it,
// fast enough that their checking never holds the server back.
constexpr uint64_t pattern_period = uint64_t(1) << 21;

struct client_report {
    int complete = 0;  // clients that got the whole stream
    int wrong = 0;     // clients whose bytes differed or that were cut off
};

// The client side, in a forked child: plain system calls and fixed arrays
// only. Reads until every client has `total` bytes or has failed.
[[noreturn]] void run_clients(int port, int count, uint64_t total, int report_fd) {
    static int fds[max_clients];
    static uint64_t got[max_clients];
    static bool done[max_clients];
    static char request[] = "GET /0.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    static uint8_t buf[1 << 16];
    static uint8_t period[pattern_period];
    for (uint64_t i = 0; i < pattern_period; ++i) period[i] = pattern(i);
    const uint64_t head = sizeof reply_ts - 1;
    client_report r;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < count; ++i) {
        fds[i] = testnet::connect_to(port);
        if (fds[i] < 0 || ::send(fds[i], request, sizeof request - 1, MSG_NOSIGNAL) <= 0) _exit(2);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = uint32_t(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &e);
    }
    int open = count;
    while (open > 0) {
        epoll_event events[64];
        const int n = epoll_wait(ep, events, 64, 30000);
        if (n <= 0) break;
        for (int k = 0; k < n; ++k) {
            const int i = int(events[k].data.u32);
            const ssize_t m = recv(fds[i], buf, sizeof buf, 0);
            if (m <= 0) {
                ++r.wrong;
                done[i] = true;
                --open;
                epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
                continue;
            }
            ssize_t j = 0;
            bool same = true;
            for (; j < m && got[i] < head; ++j, ++got[i]) same = same && buf[j] == uint8_t(reply_ts[got[i]]);
            while (same && j < m) {
                const uint64_t at = (got[i] - head) % pattern_period;
                const size_t run = size_t(std::min<uint64_t>(uint64_t(m - j), pattern_period - at));
                same = memcmp(buf + j, period + at, run) == 0;
                j += ssize_t(run);
                got[i] += run;
            }
            if (!same || got[i] > head + total) {
                ++r.wrong;
                done[i] = true;
                --open;
                epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
            }
            if (!done[i] && got[i] == head + total) {
                ++r.complete;
                done[i] = true;
                --open;
                epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
            }
        }
    }
    ssize_t w = write(report_fd, &r, sizeof r);
    _exit(w == sizeof r ? 0 : 3);
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

long status_kb(const char* key) {
    const std::string s = read_file("/proc/self/status");
    const size_t at = s.find(key);
    return at == std::string::npos ? -1 : atol(s.c_str() + at + strlen(key) + 1);
}

}  // namespace

TEST(http_stream_benchmark, DISABLED_ts_stream_to_many_clients) {
    config_test_env config;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    const char* only = getenv("HTTP_TS_BENCH");
    for (int packets : {7, 43})
    for (int count : {1, 100, 500}) {
        if (only && std::to_string(packets) + ":" + std::to_string(count) != only) continue;
        const int block_size = packets * 188;
        const uint64_t total = uint64_t(bit_rate) / 8 * seconds / block_size * block_size;
        std::vector<uint8_t> stream(total);
        for (uint64_t i = 0; i < total; ++i) stream[i] = pattern(i);
        web_manager server(true);
        ASSERT_EQ(server.start(0, 0), 0);
        // Every client comes from 127.0.0.1: lift the per-address cap.
        tcp_limits limits = server.tcp().limits();
        limits.per_address = 1000;
        limits.total = 1000;
        server.tcp().set_limits(limits);
        const int port = server.tcp().bound_port(0);
        // The whole life of the clients is measured too (connections made,
        // streamed to, closed and their threads gone), as nginx is measured.
        const long threads_before = status_kb("Threads:");
        // This thread (forking, polling, pacing the stream) is the
        // benchmark's; only its time inside the pushes is the server's.
        const double life_before = cpu_seconds();
        const double harness_before = thread_cpu_seconds();
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t child = fork();
        if (child == 0) run_clients(port, count, total, report[1]);
        close(report[1]);
        ASSERT_TRUE(testnet::eventually(
            [&] { return server.streams().client_count(stream_kind_ts, 0) == size_t(count); }, 30000));

        const long rss_before = status_kb("VmRSS:");
        const double cpu_before = cpu_seconds();
        const double push_before = thread_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        const uint64_t blocks = total / block_size;
        const double block_seconds = double(block_size) * 8 / bit_rate;
        long rss_peak = rss_before;
        double in_pushes = 0;  // the pushing thread's time in the server's code
        for (uint64_t b = 0; b < blocks; ++b) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(b * block_seconds * 1e6)));
            const double push_start = thread_cpu_seconds();
            web_push_ts(0, stream.data() + b * block_size, block_size);
            in_pushes += thread_cpu_seconds() - push_start;
            if (b % 500 == 0) rss_peak = std::max(rss_peak, status_kb("VmRSS:"));
        }
        client_report r;
        ASSERT_EQ(read(report[0], &r, sizeof r), ssize_t(sizeof r));
        const double cpu = cpu_seconds() - cpu_before;
        const double push_cpu = thread_cpu_seconds() - push_before;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        close(report[0]);
        int status = 0;
        waitpid(child, &status, 0);
        // The media sender's threads stay.
        testnet::eventually([&] { return status_kb("Threads:") <= threads_before + media_sender::shards; },
                            30000);
        const double life_cpu = cpu_seconds() - life_before - (thread_cpu_seconds() - harness_before) + in_pushes;
        const double own_cpu = cpu - push_cpu + in_pushes;

        const double client_megabits = double(count) * total * 8 / 1e6;
        printf("%2d-packet blocks, clients %3d: complete %3d, cut or wrong %d; server CPU %.3f s in %.1f s "
               "(%.1f%% of a core; pushing thread %.3f s, %.3f s of it in the pushes); the server's own: streaming "
               "%.3f s, with connecting and closing %.3f s; %.2f us per client-megabit; RSS %ld kB before, %ld kB "
               "peak\n",
               packets, count, r.complete, r.wrong, cpu, wall, 100 * cpu / wall, push_cpu, in_pushes, own_cpu,
               life_cpu,
               cpu / client_megabits * 1e6, rss_before, rss_peak);
        EXPECT_EQ(r.complete, count);
    }
}

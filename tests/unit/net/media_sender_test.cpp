// The media sender behind a TCP server: media blocks of many clients written
// on a shared tick, handed back to a connection's own thread for replies and
// for full sockets, with the queue's order and drop rules unchanged.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/config_records.h"
#include "net/accept_service.h"
#include "net/media_sender.h"
#include "net/tcp_counters.h"
#include "net/tcp_handle.h"
#include "unit/net/loopback_client.h"

using testnet::connect_to;
using testnet::eventually;

namespace {

struct counting_handle : tcp_handle {
    std::mutex m;
    std::vector<uint32_t> accepted;
    std::map<uint32_t, int> closes;
    void on_tcp_accept(uint32_t id, int) override {
        std::lock_guard<std::mutex> l(m);
        accepted.push_back(id);
    }
    void on_tcp_close(uint32_t id) override {
        std::lock_guard<std::mutex> l(m);
        ++closes[id];
    }
    void on_tcp_data(uint32_t, tuft::shared_buffer&) override {}
    int closed(uint32_t id) {
        std::lock_guard<std::mutex> l(m);
        return closes[id];
    }
    uint32_t nth(size_t i) {
        std::lock_guard<std::mutex> l(m);
        return i < accepted.size() ? accepted[i] : 0;
    }
};

struct server {
    counting_handle handle;
    accept_service service;
    int port = 0;
    size_t clients = 0;
    server() {
        service.set_handle(&handle);
        EXPECT_TRUE(service.start(0, 0));
        port = service.bound_port(0);
    }
    // Connects a client; its descriptor and its connection id.
    std::pair<int, uint32_t> connect(int rcvbuf = 0) {
        int fd = connect_to(port, rcvbuf);
        uint32_t id = 0;
        const size_t index = clients++;
        eventually([&] { return (id = handle.nth(index)) != 0; });
        // The accept is reported just before the connection enters the
        // table; what is sent to it before then goes nowhere.
        size_t messages;
        int32_t bytes;
        int64_t unhandled;
        eventually([&] { return service.queue_state(id, messages, bytes, unhandled); });
        return {fd, id};
    }
    void push(const std::set<uint32_t>& ids, const std::string& bytes, int mark) {
        service.send_to_set(ids, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr, 0, nullptr, 0,
                            nullptr, 0, mark);
    }
};

// Reads on its own thread until the peer closes or `stop` is set and all
// of `want` bytes (when known) are in; `pause_us` between reads plays a
// slow reader.
struct reader {
    int fd;
    std::string got;
    std::mutex m;
    std::atomic<bool> closed{false};
    std::atomic<size_t> size{0};
    std::thread thread;
    reader(int fd, size_t chunk = 65536, int pause_us = 0) : fd(fd) {
        thread = std::thread([this, chunk, pause_us] {
            std::vector<char> buf(chunk);
            for (;;) {
                pollfd p{this->fd, POLLIN, 0};
                if (poll(&p, 1, 10000) <= 0) break;  // a guard against hanging
                ssize_t n = recv(this->fd, buf.data(), buf.size(), 0);
                if (n <= 0) {
                    closed = true;
                    break;
                }
                {
                    std::lock_guard<std::mutex> l(m);
                    got.append(buf.data(), static_cast<size_t>(n));
                }
                size += static_cast<size_t>(n);
                if (pause_us) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
            }
        });
    }
    // Ends the reading side; waits for the thread.
    std::string finish() {
        shutdown(fd, SHUT_RDWR);
        thread.join();
        ::close(fd);
        std::lock_guard<std::mutex> l(m);
        return got;
    }
    bool has(size_t n) {
        return eventually([&] { return size.load() >= n; }, 10000);
    }
};

struct drop_threshold_setting {
    uint32_t saved = tcp_drop_threshold();
    explicit drop_threshold_setting(uint32_t value) { config_system().net_packet_drop_threshold = value; }
    ~drop_threshold_setting() { config_system().net_packet_drop_threshold = saved; }
};

std::string block(size_t index, size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((index * 131 + i * 7 + i / 509) & 0xff);
    return s;
}

}  // namespace

TEST(MediaSender, FullClientIsCutByTheDropRuleWhileTheOtherGetsEverything) {
    server s;
    drop_threshold_setting threshold(5000);
    auto slow = s.connect(4096);  // never reads
    auto fast = s.connect();
    reader fast_reader(fast.first);
    const std::set<uint32_t> ids = {slow.second, fast.second};
    std::string expected;
    // Groups of 1 MiB, each read by the fast client before the next comes,
    // so only the slow one falls behind: first below the cut-off...
    size_t index = 0;
    auto push_group = [&] {
        for (int i = 0; i < 16; ++i) {
            const std::string b = block(index++, 65536);
            s.push(ids, b, tcp_behind_disconnect);
            expected += b;
        }
        return fast_reader.has(expected.size());
    };
    ASSERT_TRUE(push_group());
    EXPECT_EQ(s.handle.closed(slow.second), 0);
    // ...then on until the slow one is more than tcp_behind_limit behind
    // (its socket buffers hold a few MiB as well).
    for (int group = 0; group < 40 && s.handle.closed(slow.second) == 0; ++group) ASSERT_TRUE(push_group());
    EXPECT_TRUE(eventually([&] { return s.handle.closed(slow.second) == 1; }));
    EXPECT_TRUE(testnet::read_to_close(slow.first));
    ::close(slow.first);
    ASSERT_TRUE(push_group());  // the rest still flows
    EXPECT_EQ(s.handle.closed(fast.second), 0);
    EXPECT_TRUE(fast_reader.finish() == expected);
}

TEST(MediaSender, ClientGoneMidStreamEndsAloneAndTheOthersGoOn) {
    server s;
    drop_threshold_setting threshold(5000);
    std::vector<std::pair<int, uint32_t>> c;
    for (int i = 0; i < 3; ++i) c.push_back(s.connect());
    reader r0(c[0].first), r2(c[2].first);
    const std::set<uint32_t> ids = {c[0].second, c[1].second, c[2].second};
    std::string expected, first_part;
    for (size_t i = 0; i < 40; ++i) {
        const std::string b = block(i, 7 * 188);
        s.push(ids, b, tcp_behind_keep);
        expected += b;
        if (i == 19) {
            // The middle client takes half the stream and hangs up.
            EXPECT_EQ(testnet::read_bytes(c[1].first, expected.size()), expected);
            ::close(c[1].first);
            EXPECT_TRUE(eventually([&] { return s.handle.closed(c[1].second) == 1; }));
        }
    }
    EXPECT_TRUE(r0.has(expected.size()));
    EXPECT_TRUE(r2.has(expected.size()));
    EXPECT_EQ(s.handle.closed(c[0].second) + s.handle.closed(c[2].second), 0);
    EXPECT_TRUE(r0.finish() == expected);
    EXPECT_TRUE(r2.finish() == expected);
}

TEST(MediaSender, PartialWritesKeepEveryByteInQueueOrder) {
    server s;
    drop_threshold_setting threshold(5000);
    auto c = s.connect(4096);
    reader slow_reader(c.first, 4096, 300);  // reads, but slower than it is fed
    // Two streams (each its own run of the store) to the same client, big
    // blocks that only the heap holds, empty blocks, and replies between
    // them, all through the same queue.
    const std::set<uint32_t> ts = {c.second}, flv = {c.second};
    std::string expected;
    for (size_t i = 0; i < 300; ++i) {
        const size_t size = i % 50 == 49 ? 600 * 1024 : i % 17 == 0 ? 0 : 188 * (1 + i % 43);
        const std::string b = block(i, size);
        s.push(i % 3 ? ts : flv, b, tcp_behind_keep);
        expected += b;
        if (i % 11 == 0) {
            const std::string reply = "reply " + std::to_string(i) + "\r\n";
            s.service.send(c.second, reply.data(), static_cast<uint32_t>(reply.size()));
            expected += reply;
        }
        if (i % 25 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(slow_reader.has(expected.size()));
    const std::string got = slow_reader.finish();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

TEST(MediaSender, ShutDownWhileSendingEndsOnlyThoseConnections) {
    server s;
    drop_threshold_setting threshold(5000);
    std::vector<std::pair<int, uint32_t>> c;
    std::vector<std::unique_ptr<reader>> readers;
    std::set<uint32_t> ids;
    for (int i = 0; i < 8; ++i) {
        c.push_back(s.connect());
        readers.emplace_back(new reader(c.back().first));
        ids.insert(c.back().second);
    }
    std::string expected;
    std::atomic<bool> pushing{true};
    std::mutex expected_mutex;
    std::thread pusher([&] {
        for (size_t i = 0; pushing; ++i) {
            const std::string b = block(i, 188 * (1 + i % 20));
            s.push(ids, b, tcp_behind_keep);
            {
                std::lock_guard<std::mutex> l(expected_mutex);
                expected += b;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Every other connection is shut down from outside while blocks flow.
    for (size_t i = 0; i < c.size(); i += 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(7));
        s.service.close(c[i].second);
    }
    for (size_t i = 0; i < c.size(); i += 2) {
        EXPECT_TRUE(eventually([&] { return s.handle.closed(c[i].second) == 1; }));
        EXPECT_TRUE(eventually([&] { return readers[i]->closed.load(); }));
    }
    pushing = false;
    pusher.join();
    for (size_t i = 1; i < c.size(); i += 2) {
        EXPECT_TRUE(readers[i]->has(expected.size()));
        EXPECT_EQ(s.handle.closed(c[i].second), 0);
    }
    for (size_t i = 0; i < c.size(); ++i) {
        const std::string got = readers[i]->finish();
        if (i % 2) {
            EXPECT_TRUE(got == expected) << i;
        } else {
            EXPECT_TRUE(expected.compare(0, got.size(), got) == 0) << i;  // a clean prefix
        }
    }
}

TEST(MediaSender, ReplyHeaderComesBeforeTheFirstBlock) {
    server s;
    drop_threshold_setting threshold(5000);
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
    std::set<uint32_t> ids;
    std::vector<std::pair<int, uint32_t>> c;
    std::vector<std::string> expected;
    // Clients join one by one while the stream runs, as viewers do: header
    // queued, then into the set for the next block.
    for (size_t i = 0; i < 20; ++i) {
        c.push_back(s.connect());
        s.service.send(c.back().second, header.data(), static_cast<uint32_t>(header.size()));
        ids.insert(c.back().second);
        expected.push_back(header);
        for (size_t k = 0; k < 3; ++k) {
            const std::string b = block(i * 3 + k, 1316);
            s.push(ids, b, tcp_behind_keep);
            for (std::string& e : expected) e += b;
        }
    }
    for (size_t i = 0; i < c.size(); ++i) {
        EXPECT_EQ(testnet::read_bytes(c[i].first, expected[i].size()), expected[i]) << i;
        ::close(c[i].first);
    }
}

TEST(MediaSender, StreamThatPausesLongerThanTheSenderWaitsResumes) {
    server s;
    drop_threshold_setting threshold(5000);
    auto c = s.connect();
    const std::set<uint32_t> ids = {c.second};
    const std::string before = block(1, 1316), after = block(2, 1316);
    s.push(ids, before, tcp_behind_keep);
    EXPECT_EQ(testnet::read_bytes(c.first, before.size()), before);
    // Well past the sender's idle ticks (50 x 20 ms): the connection has
    // gone back to its own thread, and the next block brings it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    const std::string reply = "reply";
    s.service.send(c.second, reply.data(), static_cast<uint32_t>(reply.size()));
    s.push(ids, after, tcp_behind_keep);
    EXPECT_EQ(testnet::read_bytes(c.first, reply.size() + after.size()), reply + after);
    EXPECT_EQ(s.handle.closed(c.second), 0);
    ::close(c.first);
}

// Clients that keep up read a stream's blocks from its feed; anything else
// sent to one of them takes its place after the blocks sent before it.
TEST(MediaSender, RepliesToReadersComeAfterTheBlocksSentBeforeThem) {
    server s;
    drop_threshold_setting threshold(5000);
    std::vector<std::pair<int, uint32_t>> c;
    std::set<uint32_t> ids;
    for (int i = 0; i < 3; ++i) {
        c.push_back(s.connect());
        ids.insert(c.back().second);
    }
    std::vector<std::string> expected(c.size());
    for (size_t i = 0; i < 60; ++i) {
        const std::string b = block(i, 1316);
        s.push(ids, b, tcp_behind_keep);
        for (std::string& e : expected) e += b;
        if (i % 10 == 9) {
            // Past a tick of the sender: every client reads the feed now.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            const std::string reply = "reply " + std::to_string(i) + "\r\n";
            s.service.send(c[i / 10 % 3].second, reply.data(), static_cast<uint32_t>(reply.size()));
            expected[i / 10 % 3] += reply;
        }
    }
    for (size_t i = 0; i < c.size(); ++i) {
        EXPECT_EQ(testnet::read_bytes(c[i].first, expected[i].size()), expected[i]) << i;
        ::close(c[i].first);
    }
}

// A client taken out of the set gets what was sent before and nothing after;
// the others go on.
TEST(MediaSender, ClientLeavingTheSetKeepsOnlyWhatCameBefore) {
    server s;
    drop_threshold_setting threshold(5000);
    auto stays = s.connect(), leaves = s.connect();
    std::set<uint32_t> ids = {stays.second, leaves.second};
    std::string before, after;
    for (size_t i = 0; i < 40; ++i) {
        const std::string b = block(i, 1316);
        if (i == 20) ids.erase(leaves.second);
        s.push(ids, b, tcp_behind_keep);
        (i < 20 ? before : after) += b;
        if (i % 5 == 4) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Sent last: whatever of the stream reached the client came before it.
    const std::string end = "end\r\n";
    s.service.send(leaves.second, end.data(), static_cast<uint32_t>(end.size()));
    EXPECT_EQ(testnet::read_bytes(leaves.first, before.size() + end.size()), before + end);
    EXPECT_EQ(testnet::read_bytes(stays.first, before.size() + after.size()), before + after);
    ::close(leaves.first);
    ::close(stays.first);
}

// Bursts far larger than a feed holds: readers about to lose unread blocks
// leave the feed with them and go on from their queues; nothing is lost,
// nothing dropped, and they read the feed again once caught up.
TEST(MediaSender, ReadersOutrunByTheFeedGoOnFromTheirQueues) {
    server s;
    drop_threshold_setting threshold(5000);
    s.service.feeds().set_limits(8, 16 * 1316);
    std::vector<std::pair<int, uint32_t>> c;
    std::vector<std::unique_ptr<reader>> readers;
    std::set<uint32_t> ids;
    for (int i = 0; i < 4; ++i) {
        c.push_back(s.connect());
        readers.emplace_back(new reader(c.back().first, 4096, i == 0 ? 200 : 0));
        ids.insert(c.back().second);
    }
    const uint32_t dropped = tcp_dropped_count();
    std::string expected;
    size_t index = 0;
    for (int burst = 0; burst < 6; ++burst) {
        for (int i = 0; i < 150; ++i) {
            const std::string b = block(index, 188 * (1 + index % 7));
            ++index;
            s.push(ids, b, tcp_behind_keep);
            expected += b;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    for (size_t i = 0; i < c.size(); ++i) {
        EXPECT_TRUE(readers[i]->has(expected.size())) << i;
        EXPECT_TRUE(readers[i]->finish() == expected) << i;
    }
    EXPECT_EQ(tcp_dropped_count(), dropped);
}

// Ticks spread out only with many connections: a block waits at most 20 ms
// up to 128 of them, 40 ms from 384 on, in between in proportion.
TEST(MediaSender, TicksSpreadOutOnlyWithManyConnections) {
    const struct {
        size_t connections;
        int64_t period_us;
    } cases[] = {{0, 20000}, {1, 20000}, {128, 20000}, {256, 30000}, {320, 35000}, {384, 40000}, {500, 40000},
                 {100000, 40000}};
    for (const auto& c : cases)
        EXPECT_EQ(media_sender::period_for(c.connections).count(), c.period_us) << c.connections;
}

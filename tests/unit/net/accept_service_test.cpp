/*
 * Drives a real accept_service over loopback sockets and checks what reaches the handle, the
 * clients and the counters. A server object starts the service with a recording_handle; callbacks
 * write into that record under a mutex, and the test thread polls it through eventually() before
 * it goes on. Connection ids tie the two sides together, so a test waits for accepted(i) before it
 * uses an id. Backpressure tests hold the event thread or leave a client unread, then look at
 * queue_state(). The message counters, the id counter and the config outlive a test, so tests
 * compare differences or set the value they need.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/config_records.h"
#include "net/accept_service.h"
#include "net/conn_id.h"
#include "net/tcp_counters.h"
#include "net/tcp_handle.h"
#include "unit/net/loopback_client.h"

using testnet::connect_to;
using testnet::eventually;

namespace {

// Records what the event thread delivers; can hold the event thread inside
// on_tcp_data to play a slow handler.
struct recording_handle : tcp_handle {
    // One connection as the callbacks saw it. Events are counted, not flagged, so that a doubled
    // one shows. port starts at -1 because 0 is a value the service reports.
    struct conn {
        int accepts = 0, closes = 0, port = -1;
        std::string data;
        uint32_t peer = 0, local = 0;
        bool data_before_accept = false;
    };
    std::mutex m;
    std::condition_variable cv;
    std::map<uint32_t, conn> conns;
    std::vector<uint32_t> order;
    bool hold = false;
    std::thread::id event_thread;
    bool wrong_thread = false;

    // Call with m held. The first callback fixes the thread, since a default thread::id equals no
    // running thread; a later callback from another one sets wrong_thread for good.
    void note_thread() {
        if (event_thread == std::thread::id()) event_thread = std::this_thread::get_id();
        if (event_thread != std::this_thread::get_id()) wrong_thread = true;
    }
    void on_tcp_accept(uint32_t id, int port) override {
        std::lock_guard<std::mutex> l(m);
        note_thread();
        conns[id].accepts++;
        conns[id].port = port;
        order.push_back(id);
    }
    void on_tcp_close(uint32_t id) override {
        std::lock_guard<std::mutex> l(m);
        note_thread();
        conns[id].closes++;
    }
    // Records first and waits last, so a test can see the bytes while the handler is still held.
    // cv.wait gives up m during the wait, which lets get(), nth() and release() go on working.
    void on_tcp_data(uint32_t id, tuft::shared_buffer& e) override {
        std::unique_lock<std::mutex> l(m);
        note_thread();
        conn& c = conns[id];
        if (c.accepts == 0) c.data_before_accept = true;
        c.data.append(reinterpret_cast<const char*>(e.data()), e.size());
        c.peer = static_cast<uint32_t>(tcp_word(e, tcp_field_peer_ip));
        c.local = static_cast<uint32_t>(tcp_word(e, tcp_field_local_ip));
        cv.wait(l, [this] { return !hold; });
    }
    // Returns a copy that can be read without the lock. An unknown id yields a fresh entry with
    // zero counts, so a poll may start before the first event.
    conn get(uint32_t id) {
        std::lock_guard<std::mutex> l(m);
        return conns[id];
    }
    uint32_t nth(size_t i) {
        std::lock_guard<std::mutex> l(m);
        return i < order.size() ? order[i] : 0;
    }
    void release() {
        std::lock_guard<std::mutex> l(m);
        hold = false;
        cv.notify_all();
    }
};

// Member order matters: handle is declared before service, so service is destroyed first and its
// callbacks still find a living handle.
struct server {
    recording_handle handle;
    accept_service service;
    int port = 0;
    explicit server(int port2 = 0) {
        service.set_handle(&handle);
        EXPECT_TRUE(service.start(0, port2));
        port = service.bound_port(0);
    }
    // Runs before the members are destroyed, so the event thread is no longer held when service
    // goes down, even if a failed ASSERT left the test early.
    ~server() { handle.release(); }
    // Waits for accept number i, counted from 0 over both ports. If the wait runs out, id is still
    // 0, which stands for no connection.
    uint32_t accepted(size_t i) {
        uint32_t id = 0;
        eventually([&] { return (id = handle.nth(i)) != 0; });
        return id;
    }
};

}  // namespace

TEST(ConnId, EvenFromHundredAndWrapsBackToHundred) {
    set_conn_id_counter(0);
    EXPECT_EQ(draw_conn_id(), 100u);
    EXPECT_EQ(draw_conn_id(), 102u);
    EXPECT_EQ(draw_conn_id(), 104u);
    set_conn_id_counter(4294967294u);
    EXPECT_EQ(draw_conn_id(), 4294967294u);
    EXPECT_EQ(draw_conn_id(), 100u);  // 4294967295 is odd, the counter wraps
    set_conn_id_counter(77);
    EXPECT_EQ(draw_conn_id(), 100u);
}

// Calls the rule without sockets: queue length, bytes behind, mark, and a length limit of 5000.
// Length is compared with greater-than, so 5000 passes and 5001 does not, for mark 0 and mark 1
// alike. The byte limit is 0x300000 = 3145728 and applies to marks 1 and 2.
TEST(DropRule, QueueLengthAndBytesBehind) {
    struct row {
        size_t messages;
        int32_t bytes;
        int mark;
        bool refused;
    } rows[] = {
        {5000, 0, 0, false},         // a full queue still takes one more
        {5001, 0, 0, true},
        {5001, 0, 1, true},
        {0, 0x300000, 1, false},     // exactly at the byte limit: queued
        {0, 0x300001, 1, true},
        {0, 0x300001, 2, true},
        {0, 0x7fffffff, 0, false},   // unmarked messages are never dropped for bytes
    };
    for (const row& r : rows)
        EXPECT_EQ(tcp_refuses(r.messages, r.bytes, r.mark, 5000), r.refused)
            << r.messages << " " << r.bytes << " " << r.mark;
}

TEST(AcceptService, EventsArriveInOrderOnOneThreadWithAddresses) {
    int port2 = testnet::free_port();
    server s(port2);
    set_conn_id_counter(0);
    int a = connect_to(s.port);
    uint32_t first = s.accepted(0);
    // The second connect waits until the first accept is recorded. Two connects at once on two
    // listeners could be accepted in either order, and the ids would swap.
    int b = connect_to(port2);
    uint32_t second = s.accepted(1);
    EXPECT_EQ(first, 100u);
    EXPECT_EQ(second, 102u);
    ASSERT_TRUE(testnet::send_all(a, "hello"));
    ASSERT_TRUE(testnet::send_all(b, "world!"));
    ASSERT_TRUE(eventually([&] {
        return s.handle.get(first).data == "hello" && s.handle.get(second).data == "world!";
    }));
    ::close(a);
    ::close(b);
    ASSERT_TRUE(eventually([&] {
        return s.handle.get(first).closes == 1 && s.handle.get(second).closes == 1;
    }));
    auto c1 = s.handle.get(first), c2 = s.handle.get(second);
    EXPECT_EQ(c1.accepts, 1);
    EXPECT_EQ(c1.port, 0);  // the first port as given
    EXPECT_EQ(c2.port, port2);
    EXPECT_EQ(c1.peer, 0x7f000001u);
    EXPECT_EQ(c1.local, 0x7f000001u);
    EXPECT_FALSE(c1.data_before_accept);
    EXPECT_FALSE(s.handle.wrong_thread);
    // Read without a poll: a connection has to be out of the table by the time its close event has
    // been recorded.
    EXPECT_EQ(s.service.connection_count(), 0u);
}

TEST(AcceptService, SendVariantsAndOneSharedBufferForManyClients) {
    server s;
    const int n = 5;
    int clients[n];
    std::set<uint32_t> ids;
    for (int i = 0; i < n; ++i) {
        clients[i] = connect_to(s.port);
        ids.insert(s.accepted(i));
    }
    uint32_t first = *ids.begin();
    s.service.send(first, "ab", 2, nullptr, 0, "cd", 2, "e", 1);
    EXPECT_EQ(testnet::read_bytes(clients[0], 5), "abcde");

    // The counter belongs to the process and other tests raise it, so the difference is what
    // counts. One call for 5 ids adds 5.
    uint32_t sent_before = tcp_sent_count();
    s.service.send_to_set(ids, "one ", 4, "copy", 4, nullptr, 0, nullptr, 0, tcp_behind_drop);
    EXPECT_EQ(tcp_sent_count() - sent_before, static_cast<uint32_t>(n));
    for (int i = 0; i < n; ++i) EXPECT_EQ(testnet::read_bytes(clients[i], 8), "one copy");

    // close-after-send keeps the connection open while the peer is active.
    s.service.send_close(first, "bye", 3);
    EXPECT_EQ(testnet::read_bytes(clients[0], 3), "bye");
    ASSERT_TRUE(testnet::send_all(clients[0], "still here"));
    ASSERT_TRUE(eventually([&] { return s.handle.get(first).data == "still here"; }));
    EXPECT_EQ(s.handle.get(first).closes, 0);
    for (int c : clients) ::close(c);
}

TEST(AcceptService, CloseAndCloseAllEndEveryConnectionOnce) {
    server s;
    int clients[4];
    uint32_t ids[4];
    for (int i = 0; i < 4; ++i) {
        clients[i] = connect_to(s.port);
        ids[i] = s.accepted(i);
    }
    s.service.close(ids[0]);
    EXPECT_TRUE(testnet::read_to_close(clients[0]));
    ASSERT_TRUE(eventually([&] { return s.handle.get(ids[0]).closes == 1; }));
    s.service.close(ids[0]);  // already gone: nothing happens
    s.service.close_all();
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(testnet::read_to_close(clients[i]));
    ASSERT_TRUE(eventually([&] {
        for (uint32_t id : ids)
            if (s.handle.get(id).closes != 1) return false;
        return true;
    }));
    EXPECT_EQ(s.service.connection_count(), 0u);
    s.service.close_all();  // empty table
    for (int c : clients) ::close(c);
    for (uint32_t id : ids) EXPECT_EQ(s.handle.get(id).closes, 1);
}

TEST(AcceptService, StopDeliversQueuedEventsAndClosesListeners) {
    server s;
    // Set before the client connects. The accept still comes through, because on_tcp_data is the
    // one callback that waits on hold.
    s.handle.hold = true;
    int c = connect_to(s.port);
    uint32_t id = s.accepted(0);
    ASSERT_TRUE(testnet::send_all(c, "x"));
    // Waiting for x first makes yz a separate event, which then stays queued behind the held
    // handler.
    ASSERT_TRUE(eventually([&] { return s.handle.get(id).data == "x"; }));
    ASSERT_TRUE(testnet::send_all(c, "yz"));
    int64_t unhandled = 0;
    size_t messages;
    int32_t bytes;
    // The byte of a handler that has not returned still counts as unhandled: 1 for x and 2 for yz
    // make 3.
    ASSERT_TRUE(eventually([&] {
        return s.service.queue_state(id, messages, bytes, unhandled) && unhandled == 3;
    }));
    testing::internal::CaptureStdout();
    s.service.stop();  // the event thread is held: its join times out
    std::string out = testing::internal::GetCapturedStdout();
    // Each join waits 10 ms: on a busy machine the accept thread may not have
    // ended by then either, and stop() reports that one and returns.
    EXPECT_TRUE(out.find("mt2st service(0,0) thread is running") != std::string::npos ||
                out.find("accept service(0) thread is running") != std::string::npos)
        << out;
    s.handle.release();
    ASSERT_TRUE(eventually([&] { return s.handle.get(id).data == "xyz"; }));
    EXPECT_EQ(connect_to(s.port), -1);
    ::close(c);
}

TEST(AcceptService, ConnectionCapAcceptsAndClosesTheSurplus) {
    server s;
    s.service.set_max_connections(2);
    int a = connect_to(s.port), b = connect_to(s.port);
    s.accepted(1);
    int c = connect_to(s.port);
    ASSERT_NE(c, -1);
    EXPECT_TRUE(testnet::read_to_close(c));
    EXPECT_EQ(s.service.connection_count(), 2u);
    ::close(a);
    ::close(b);
    ::close(c);
}

TEST(AcceptService, SlowReaderDropsMarkedMediaButKeepsOthersAndCutsUnbreakableStreams) {
    server s;
    int slow = connect_to(s.port, 4096);
    uint32_t id = s.accepted(0);
    int fast = connect_to(s.port);
    uint32_t fast_id = s.accepted(1);

    // A big unmarked message blocks the connection thread in send().
    std::string big(8 << 20, 'b');
    s.service.send(id, big.data(), static_cast<uint32_t>(big.size()));
    size_t messages = 0;
    int32_t bytes = 0;
    int64_t unhandled;
    ASSERT_TRUE(eventually([&] {
        return s.service.queue_state(id, messages, bytes, unhandled) && messages == 0;
    }));
    EXPECT_GT(bytes, tcp_behind_limit);  // taken off the queue, not yet written

    // Both clients are sent the same piece in one call. The slow one is over the byte limit and
    // loses it, the fast one is not, so the drop count rises by 1.
    uint32_t dropped = tcp_dropped_count();
    std::string piece(1000, 'm');
    s.service.send_to_set({id, fast_id}, piece.data(), 1000, nullptr, 0, nullptr, 0, nullptr, 0,
                          tcp_behind_drop);
    EXPECT_EQ(tcp_dropped_count() - dropped, 1u);
    EXPECT_EQ(testnet::read_bytes(fast, 1000), piece);  // the other client is not held up
    s.service.send(id, "kept", 4);
    ASSERT_TRUE(s.service.queue_state(id, messages, bytes, unhandled));
    EXPECT_EQ(messages, 1u);

    // With this mark a client over the limit does not just miss the message: its connection is
    // ended and the close event follows.
    s.service.send_to_set({id}, "flv", 3, nullptr, 0, nullptr, 0, nullptr, 0,
                          tcp_behind_disconnect);
    EXPECT_TRUE(testnet::read_to_close(slow, nullptr));
    ASSERT_TRUE(eventually([&] { return s.handle.get(id).closes == 1; }));
    ::close(slow);
    ::close(fast);
}

TEST(AcceptService, BusyEventThreadStopsTheReadingOfAFloodingClient) {
    server s;
    s.handle.hold = true;
    int c = connect_to(s.port);
    uint32_t id = s.accepted(0);
    const size_t total = 4 << 20;
    std::string flood(total, '\0');
    for (size_t i = 0; i < total; ++i) flood[i] = static_cast<char>(i * 7 + i / 251);
    std::thread writer([&] { testnet::send_all(c, flood); });

    int64_t unhandled = 0;
    size_t messages;
    int32_t bytes;
    ASSERT_TRUE(eventually([&] {
        s.service.queue_state(id, messages, bytes, unhandled);
        return unhandled > buffer_tcp::unhandled_limit;
    }));
    // Gives a service that went on reading the time to run far past the limit. The check leaves
    // 10240 bytes of room above it for what came in as the limit was crossed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(s.service.queue_state(id, messages, bytes, unhandled));
    EXPECT_LE(unhandled, buffer_tcp::unhandled_limit + 10240);

    // Release comes before join: once the service stops reading, send_all blocks in the writer,
    // and joining first could wait forever.
    s.handle.release();
    writer.join();
    ASSERT_TRUE(eventually([&] { return s.handle.get(id).data.size() == total; }));
    EXPECT_TRUE(s.handle.get(id).data == flood);
    ::close(c);
}

namespace {

// A connection whose thread is stuck writing a big message to a client that
// does not read yet, so that whatever is queued next piles up behind it.
struct blocked_client {
    int fd = -1;
    uint32_t id = 0;
    std::string expected;
    blocked_client(server& s, size_t index) {
        fd = connect_to(s.port, 4096);
        id = s.accepted(index);
        std::string big(8 << 20, '\0');
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
        s.service.send(id, big.data(), static_cast<uint32_t>(big.size()));
        expected = big;
        size_t messages = 1;
        int32_t bytes = 0;
        int64_t unhandled;
        // No message queued but bytes left means that the connection thread has taken the big
        // message and is still writing it. From here on the queue holds just what the test adds.
        EXPECT_TRUE(eventually([&] {
            return s.service.queue_state(id, messages, bytes, unhandled) && messages == 0 &&
                   bytes > 0;
        }));
    }
    ~blocked_client() { ::close(fd); }
};

// Changes the drop threshold for one scope. saved is initialised before the constructor body
// writes the new value, and the destructor puts it back even when an ASSERT ends the test early.
struct drop_threshold_setting {
    uint32_t saved = tcp_drop_threshold();
    explicit drop_threshold_setting(uint32_t value) {
        config_system().net_packet_drop_threshold = value;
    }
    ~drop_threshold_setting() { config_system().net_packet_drop_threshold = saved; }
};

}  // namespace

TEST(AcceptService, PiledUpMessagesLeaveInOrderWithTheirBoundariesAndCounts) {
    server s;
    drop_threshold_setting threshold(5000);
    blocked_client c(s, 0);
    uint32_t sent_before = tcp_sent_count(), dropped_before = tcp_dropped_count();
    // More messages than one scatter list holds, of many sizes (some empty),
    // queued through every entry point.
    const std::set<uint32_t> ids = {c.id};
    const int count = 3000;
    for (int i = 0; i < count; ++i) {
        // Sizes step by 37 and wrap at 3001: i = 0 gives an empty piece, i = 81 gives 2997 bytes
        // and i = 82 gives 3034 - 3001 = 33. piece dies at the end of its round while its message
        // still waits, so the service has to hold bytes of its own.
        std::string piece(static_cast<size_t>(i * 37 % 3001), static_cast<char>('a' + i % 26));
        const uint32_t n = static_cast<uint32_t>(piece.size());
        switch (i % 4) {
            case 0: s.service.send(c.id, piece.data(), n); break;
            case 1: s.service.send_to_set(ids, piece.data(), n, nullptr, 0, nullptr, 0, nullptr, 0,
                                          tcp_behind_keep); break;
            case 2: {
                tuft::shared_buffer message;
                ASSERT_TRUE(message.assign(piece.data(), piece.size()));
                s.service.send_media(c.id, message);
                break;
            }
            case 3: s.service.send(c.id, nullptr, 0, piece.data(), n); break;
        }
        c.expected += piece;
    }
    // The closing message ends the connection once written: what follows it
    // in the queue is never sent.
    s.service.send_final(c.id, "end", 3);
    s.service.send(c.id, "after", 5);
    c.expected += "end";
    // 3000 pieces plus the last two messages. The count rises when a message is queued, so the
    // empty piece and the message that is never written are in it too.
    EXPECT_EQ(tcp_sent_count() - sent_before, static_cast<uint32_t>(count + 2));
    EXPECT_EQ(tcp_dropped_count(), dropped_before);

    std::string got;
    EXPECT_TRUE(testnet::read_to_close(c.fd, &got));
    EXPECT_EQ(got.size(), c.expected.size());
    EXPECT_TRUE(got == c.expected);
    ASSERT_TRUE(eventually([&] { return s.handle.get(c.id).closes == 1; }));
}

TEST(AcceptService, QueueLimitCountsOnTheRealQueue) {
    server s;
    drop_threshold_setting threshold(3);
    blocked_client c(s, 0);
    uint32_t sent_before = tcp_sent_count(), dropped_before = tcp_dropped_count();
    // Queues holding 0 to 3 messages take one more; with 4 queued the rest
    // are refused, whichever way they come.
    const std::set<uint32_t> ids = {c.id};
    // The letters a to d get in, e and f are dropped. The big message has already left the queue
    // and takes no place, and tcp_behind_keep stops its unwritten bytes from being a second reason
    // to refuse.
    for (char m : std::string("abcdef"))
        s.service.send_to_set(ids, &m, 1, nullptr, 0, nullptr, 0, nullptr, 0, tcp_behind_keep);
    EXPECT_EQ(tcp_sent_count() - sent_before, 4u);
    EXPECT_EQ(tcp_dropped_count() - dropped_before, 2u);
    size_t messages;
    int32_t bytes;
    int64_t unhandled;
    ASSERT_TRUE(s.service.queue_state(c.id, messages, bytes, unhandled));
    EXPECT_EQ(messages, 4u);
    c.expected += "abcd";
    EXPECT_EQ(testnet::read_bytes(c.fd, c.expected.size()), c.expected);
}

TEST(AcceptService, MediaBlocksAndRepliesKeepTheirQueueOrder) {
    server s;
    drop_threshold_setting threshold(5000);
    int fd = connect_to(s.port);
    uint32_t id = s.accepted(0);
    const std::set<uint32_t> ids = {id};
    std::string expected;
    // Builds m0;r0;m1;m2;m3;r3; and so on: 200 media messages and 67 replies, 1187 bytes in all.
    // That is below both the length and the byte limit, so nothing may be missing and the text
    // alone shows the order.
    for (int i = 0; i < 200; ++i) {
        const std::string media = "m" + std::to_string(i) + ";";
        const std::string reply = "r" + std::to_string(i) + ";";
        s.service.send_to_set(ids, media.data(), static_cast<uint32_t>(media.size()), nullptr, 0,
                              nullptr, 0, nullptr, 0, tcp_behind_drop);
        if (i % 3 == 0) s.service.send(id, reply.data(), static_cast<uint32_t>(reply.size()));
        expected += media;
        if (i % 3 == 0) expected += reply;
    }
    EXPECT_EQ(testnet::read_bytes(fd, expected.size()), expected);
    ::close(fd);
}

TEST(AcceptService, SendToSetFollowsTheSetAndTheTable) {
    server s;
    drop_threshold_setting threshold(5000);
    int fa = connect_to(s.port);
    uint32_t a = s.accepted(0);
    int fb = connect_to(s.port);
    uint32_t b = s.accepted(1);
    // One set object, changed in place between pushes, as a stream's client
    // table is.
    std::set<uint32_t> ids = {a};
    // Takes ids by reference, so each push passes the same object with its present content. A
    // service that reused the receivers of an earlier push would fail here.
    auto push = [&](const char* text) {
        s.service.send_to_set(ids, text, 1, nullptr, 0, nullptr, 0, nullptr, 0, tcp_behind_keep);
    };
    push("1");
    ids.insert(b);
    push("2");
    ids.erase(a);
    push("3");
    EXPECT_EQ(testnet::read_bytes(fa, 2), "12");
    EXPECT_EQ(testnet::read_bytes(fb, 2), "23");

    ::close(fb);
    ASSERT_TRUE(eventually([&] { return s.handle.get(b).closes == 1; }));
    uint32_t sent_before = tcp_sent_count();
    push("4");  // b has left the table
    EXPECT_EQ(tcp_sent_count(), sent_before);
    ids.insert(a);
    // The set now holds both ids, but b has no connection any more: it is skipped and not counted.
    push("5");
    EXPECT_EQ(tcp_sent_count() - sent_before, 1u);
    EXPECT_EQ(testnet::read_bytes(fa, 1), "5");
    ::close(fa);
}

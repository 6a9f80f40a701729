/*
 * Runs a TCP server with one or two IPv4 listeners. An accept thread per listener admits peers
 * within the limits, enters each connection in a table under its id and starts it. Accepts,
 * received data and closes become events in one queue, and a single thread hands them to the
 * tcp_handle, so its callbacks come one at a time and in queue order. Sending runs the other way:
 * the id is looked up in the table and the message offered to that connection, or a whole set of
 * clients is served through a shared feed. Set the handle before start, since the event thread
 * reads it without a lock.
 */
#include "net/accept_service.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/ignore_sigpipe.h"
#include "core/thread_registry.h"
#include "net/conn_id.h"
#include "net/tcp_counters.h"
#include "net/tcp_handle.h"

namespace {
// With 10 parked, the next connection to close pushes out the one that closed first.
constexpr size_t closed_parking = 10;
}

accept_service::accept_service() {
    // Writing to a socket whose peer has gone raises SIGPIPE, which by default ends the whole
    // process.
    ignore_sigpipe();
    listen_[0] = listen_[1] = -1;
    bound_[0] = bound_[1] = 0;
}

accept_service::~accept_service() {
    // Only tests end a service: the connection threads must be gone before
    // the object they report to.
    stop();
    // stop() leaves established connections alone; shutting their sockets down is what brings
    // their threads to an end.
    close_all();
    {
        // live_ goes up in add_connection and comes down as the last step of on_closed, so zero
        // means no connection will report here again.
        std::unique_lock<std::mutex> lock(live_mutex_);
        live_cv_.wait(lock, [this] { return live_ == 0; });
    }
    // Stopped only after the wait, because each connection was given a pointer to this sender.
    media_sender_.stop();
    // stop() may have given up on a thread that was slow to end; these joins wait without a limit,
    // as the threads use this object's members.
    for (auto& t : accept_thread_)
        if (t) t->join();
    if (event_thread_) event_thread_->join();
}

void accept_service::set_handle(tcp_handle* handle) { handle_ = handle; }

// Replaces the listener in slot `which`. Any failure after the address look-up leaves the slot at
// -1, and bound_ changes only on success.
bool accept_service::open_listener(int which, int port) {
    std::lock_guard<std::mutex> lock(listen_mutex_);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo("0.0.0.0", nullptr, &hints, &found) != 0 || !found) return false;
    sockaddr_in address;
    // Copied out so the list can be freed before the steps that may return early; the AF_INET hint
    // makes the entry a sockaddr_in.
    memcpy(&address, found->ai_addr, sizeof address);
    freeaddrinfo(found);
    address.sin_port = htons(static_cast<uint16_t>(port));

    int& s = listen_[which];
    if (s != -1) ::close(s);
    s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s == -1) return false;
    // A restart must be able to bind again while old connections linger.
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(s, 4096) != 0) {
        ::close(s);
        s = -1;
        return false;
    }
    // Port 0 lets the kernel choose, so the number actually bound is read back for bound_port().
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
    bound_[which] = ntohs(bound.sin_port);
    return true;
}

// A `port2` of 0 means no second listener. The sockets are opened first because each accept loop
// reads its descriptor just once, when it begins.
bool accept_service::start(int port, int port2) {
    port_[0] = port;
    port_[1] = port2;
    if (!open_listener(0, port)) return false;
    if (port2 != 0 && !open_listener(1, port2)) return false;
    // Must be true before the threads exist: an accept loop that finds it false leaves at once,
    // and so does the event thread when its queue is empty.
    running_ = true;
    accept_thread_[0] = std::make_shared<tcp_thread>([this] { accept_loop(0); });
    if (port2 != 0) accept_thread_[1] = std::make_shared<tcp_thread>([this] { accept_loop(1); });
    event_thread_ = std::make_shared<tcp_thread>([this] { mt2st(); });
    return true;
}

// Clears the flag first, then wakes whoever may be blocked, then waits a limited time for the
// threads. An accept thread that does not end in time makes it return without waiting for the
// event thread.
void accept_service::stop() {
    running_ = false;
    {
        // The accept threads close their own descriptors when they see the
        // flag; shutting the sockets down wakes them out of accept().
        std::lock_guard<std::mutex> lock(listen_mutex_);
        for (int s : listen_)
            if (s != -1) shutdown(s, SHUT_RDWR);
    }
    {
        // The empty locked section matters. The event thread is either yet to test its condition,
        // and will see the cleared flag, or already waiting, and will get the notification;
        // without the lock the wake-up could fall between the two and be lost.
        std::lock_guard<std::mutex> lock(event_mutex_);
    }
    event_cv_.notify_all();
    for (int i = 0; i < 2; ++i) {
        auto& t = accept_thread_[i];
        if (port_[i] == 0 && i == 1) continue;
        if (t && !t->join_for(10)) {
            printf("accept service(%d) thread is running\n", port_[i]);
            return;
        }
    }
    if (event_thread_ && !event_thread_->join_for(10)) {
        printf("mt2st service(%d,%d) thread is running\n", port_[0], port_[1]);
    }
}

// The mask keeps the index inside the array: 2 reads slot 0, 3 reads slot 1.
int accept_service::bound_port(int which) const { return bound_[which & 1].load(); }

void accept_service::accept_loop(int which) {
    set_thread_name(which == 0 ? "accept0_" : "accept1_", static_cast<uint32_t>(port_[which]),
                    false);
    int listener;
    {
        // The descriptor is kept in a local so the lock is not held during accept4, which would
        // block stop() from shutting the socket down.
        std::lock_guard<std::mutex> lock(listen_mutex_);
        listener = listen_[which];
    }
    while (running_) {
        sockaddr_in peer{};
        socklen_t peer_length = sizeof peer;
        int s = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
        if (s == -1) {
            // A failure after the flag is cleared is the wake-up from stop(), not an error to
            // retry.
            if (!running_) break;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM ||
                errno == EINVAL) {
                // Out of descriptors (or shut down): back off instead of spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            // Other errors, such as a peer that aborted before being accepted, concern one
            // connection only, so the next accept follows without a pause.
            continue;
        }
        // Host byte order; this number is the key of the per-address count.
        const uint32_t peer_ip = peer.sin_family == AF_INET ? ntohl(peer.sin_addr.s_addr) : 0;
        // The limits can only be applied after accepting, so a peer over them is closed at once.
        // It gets no id and no event, and the handler never hears of it.
        if (!has_room(peer_ip)) {
            ::close(s);
            continue;
        }
        uint32_t id = draw_conn_id();
        tuft::shared_buffer event;
        // The event carries which listener took the peer; mt2st turns that into the port number
        // for the handler.
        tcp_word(event, tcp_field_event_type) = which == 0 ? tcp_event_accept_first
                                                           : tcp_event_accept_second;
        tcp_word(event, tcp_field_conn_id) = static_cast<int32_t>(id);
        add_connection(id, s, peer_ip, event);
    }
    {
        std::lock_guard<std::mutex> lock(listen_mutex_);
        // Closes only if the slot still holds this loop's descriptor. open_listener closes the one
        // it replaces, and closing that number again could hit an unrelated file opened since.
        if (listen_[which] == listener && listener != -1) {
            printf("closesocket %d\n", listener);
            ::close(listener);
            listen_[which] = -1;
        }
    }
    unregister_thread(false);
}

// Takes a copy of the limits first, so the limits lock and the table lock are never held together.
// With a per-address limit of 4, an address holding 3 connections gets in and one holding 4 does
// not.
bool accept_service::has_room(uint32_t peer_ip) {
    const tcp_limits l = limits();
    std::lock_guard<std::recursive_mutex> lock(table_mutex_);
    if (table_.size() >= l.total) return false;
    auto it = per_address_.find(peer_ip);
    return it == per_address_.end() || it->second < l.per_address;
}

void accept_service::set_max_connections(size_t n) {
    std::lock_guard<std::mutex> lock(limits_mutex_);
    limits_.total = n;
}

// Applies to later accepts and later request heads; open connections are not cut off and keep the
// idle limit they were given.
void accept_service::set_limits(const tcp_limits& limits) {
    std::lock_guard<std::mutex> lock(limits_mutex_);
    limits_ = limits;
}

tcp_limits accept_service::limits() {
    std::lock_guard<std::mutex> lock(limits_mutex_);
    return limits_;
}

void accept_service::add_connection(uint32_t conn_id, int socket, uint32_t peer_ip,
                                    const tuft::shared_buffer& accept_event) {
    // The connection gets raw pointers to this service and its media sender, so both must outlive
    // it; the destructor's wait ensures that.
    auto connection = std::make_shared<buffer_tcp>(socket, static_cast<notify_service*>(this),
                                                   conn_id, peer_ip, &media_sender_);
    // The first request's head is due a fixed time after the accept,
    // however slowly its bytes come.
    const tcp_limits l = limits();
    connection->set_idle_limit_ms(l.idle_ms);
    connection->set_deadline_ms(l.head_ms);
    {
        std::lock_guard<std::recursive_mutex> lock(table_mutex_);
        // Table, address count and generation change under one lock. The new generation makes
        // every route cached by route_for stale.
        table_[conn_id] = connection;
        ++per_address_[peer_ip];
        ++table_generation_;
    }
    {
        // Counted before the thread starts, so a connection that ends immediately cannot take
        // live_ below zero in on_closed.
        std::lock_guard<std::mutex> lock(live_mutex_);
        ++live_;
    }
    // In the table before the accept is heard of, so what is sent on the
    // accept reaches the connection; its thread starts after, so none of its
    // data or its end comes before the accept.
    queue_event(accept_event);
    connection->start();
}

// Called from several threads; the single queue is what keeps a connection's accept ahead of its
// data.
void accept_service::queue_event(const tuft::shared_buffer& event) {
    {
        std::lock_guard<std::mutex> lock(event_mutex_);
        events_.push_back(event);
    }
    event_cv_.notify_one();
}

void accept_service::mt2st() {
    set_thread_name("mt2st_", static_cast<uint32_t>(port_[0]), false);
    for (;;) {
        tuft::shared_buffer event;
        {
            std::unique_lock<std::mutex> lock(event_mutex_);
            event_cv_.wait(lock, [this] { return !events_.empty() || !running_; });
            // Being woken with an empty queue means the service is stopping. Events queued before
            // the stop are still delivered, because the loop ends only once nothing is left.
            if (events_.empty()) break;
            event = events_.front();
            events_.pop_front();
        }
        uint32_t id = static_cast<uint32_t>(tcp_word(event, tcp_field_conn_id));
        switch (tcp_word(event, tcp_field_event_type)) {
            case tcp_event_data: {
                // Taken before the handler runs, so the amount reported back is what arrived,
                // whatever the handler does with the buffer.
                int64_t n = static_cast<int64_t>(event.size());
                if (handle_) handle_->on_tcp_data(id, event);
                // Reported after the handler returns, and also when no handler is set. The
                // connection may have left the table by then, hence the look-up.
                if (auto c = find(id)) c->handled(n);
                break;
            }
            case tcp_event_accept_first:
                if (handle_) handle_->on_tcp_accept(id, port_[0]);
                break;
            case tcp_event_accept_second:
                if (handle_) handle_->on_tcp_accept(id, port_[1]);
                break;
            // on_closed removes the table entry before queueing this, so anything the handler
            // sends to this id now is dropped.
            case tcp_event_closed:
                if (handle_) handle_->on_tcp_close(id);
                break;
        }
    }
    unregister_thread(false);
}

// Hands out a shared reference, so the caller can use the connection after the lock is released
// even if it closes meanwhile. Null for an unknown id.
shared_buffer_tcp accept_service::find(uint32_t conn_id) {
    std::lock_guard<std::recursive_mutex> lock(table_mutex_);
    auto it = table_.find(conn_id);
    return it == table_.end() ? nullptr : it->second;
}

size_t accept_service::connection_count() {
    std::lock_guard<std::recursive_mutex> lock(table_mutex_);
    return table_.size();
}

// On false the outputs are left untouched. The three figures are read one after another and need
// not belong to the same instant.
bool accept_service::queue_state(uint32_t conn_id, size_t& messages, int32_t& bytes,
                                 int64_t& unhandled) {
    shared_buffer_tcp c = find(conn_id);
    if (!c) return false;
    messages = c->queued_messages();
    bytes = c->queued_bytes();
    unhandled = c->unhandled_bytes();
    return true;
}

// Gives a further request's head the same time limit that add_connection gives the first, using
// the limits in force now.
void accept_service::head_started(uint32_t conn_id) {
    const int64_t ms = limits().head_ms;
    if (shared_buffer_tcp c = find(conn_id)) c->start_deadline_ms(ms);
}

// Once the head is in, its time limit no longer applies, hence -1 in place of a duration.
void accept_service::head_complete(uint32_t conn_id) {
    if (shared_buffer_tcp c = find(conn_id)) c->set_deadline_ms(-1);
}

void accept_service::set_media_client(uint32_t conn_id, bool on) {
    if (shared_buffer_tcp c = find(conn_id)) c->set_media_client(on);
}

void accept_service::offer(buffer_tcp& connection, const tuft::shared_buffer& message, bool media,
                           uint32_t threshold, uint32_t& sent, uint32_t& dropped) {
    tally(connection, connection.offer(message, threshold, media), message, sent, dropped);
}

// Adds to the caller's running counts. A message accepted into a queue or read from the feed
// counts as sent before it reaches the network; a connection already gone counts as neither sent
// nor dropped.
void accept_service::tally(buffer_tcp& connection, buffer_tcp::offer_result result,
                           const tuft::shared_buffer& message, uint32_t& sent, uint32_t& dropped) {
    switch (result) {
        case buffer_tcp::offer_queued:
        case buffer_tcp::offer_read:
            ++sent;
            break;
        case buffer_tcp::offer_refused:
            ++dropped;
            // A client that cannot lose pieces is cut off rather than fed a
            // stream with holes in it.
            if (tcp_word(message, tcp_field_behind_mark) == tcp_behind_disconnect)
                connection.shut_down();
            break;
        case buffer_tcp::offer_gone:
            break;
    }
}

// A message for an unknown id is discarded without being counted, since the client may have closed
// since the caller last looked.
void accept_service::send_buffer(uint32_t conn_id, const tuft::shared_buffer& message) {
    shared_buffer_tcp c = find(conn_id);
    if (!c) return;
    uint32_t sent = 0, dropped = 0;
    offer(*c, message, false, tcp_drop_threshold(), sent, dropped);
    tcp_add_sent(sent);
    tcp_add_dropped(dropped);
}

void accept_service::send_media(uint32_t conn_id, const tuft::shared_buffer& message) {
    shared_buffer_tcp c = find(conn_id);
    if (!c) return;
    uint32_t sent = 0, dropped = 0;
    offer(*c, message, true, tcp_drop_threshold(), sent, dropped);
    tcp_add_sent(sent);
    tcp_add_dropped(dropped);
}

// Turns a set of ids into its connections, caching the result so that repeated sends to the same
// set skip the table look-ups. A cached route is found by the set's address and is valid for one
// table generation only.
std::shared_ptr<const accept_service::set_route> accept_service::route_for(
    const std::set<uint32_t>& ids) {
    // The address alone is not enough: the set may have been edited since, or another set may now
    // live there, so the ids are compared too.
    auto same = [&ids](const set_route& r) {
        return r.ids.size() == ids.size() && std::equal(ids.begin(), ids.end(), r.ids.begin());
    };
    {
        std::lock_guard<std::mutex> lock(routes_mutex_);
        const uint64_t generation = table_generation_.load();
        for (const route_slot& slot : routes_)
            if (slot.key == &ids && slot.generation == generation && slot.route && same(*slot.route))
                return slot.route;
    }
    auto route = std::make_shared<set_route>();
    route->ids.assign(ids.begin(), ids.end());
    route->conns.reserve(ids.size());
    uint64_t generation;
    {
        std::lock_guard<std::recursive_mutex> lock(table_mutex_);
        // Read under the table lock, so it describes exactly the table the connections are taken
        // from.
        generation = table_generation_.load();
        for (uint32_t id : ids) {
            auto it = table_.find(id);
            // Ids without a connection are skipped here but stay in route->ids, which must match
            // the caller's set for the cache to hit.
            if (it != table_.end()) route->conns.push_back(it->second);
        }
    }
    std::lock_guard<std::mutex> lock(routes_mutex_);
    // A table change since the look-up makes the route one-off.
    if (table_generation_.load() == generation) {
        // A set that already has a slot reuses it, so it never occupies two; otherwise slots are
        // replaced in turn.
        route_slot* slot = nullptr;
        for (route_slot& s : routes_)
            if (s.key == &ids) slot = &s;
        if (!slot) {
            slot = &routes_[next_route_];
            next_route_ = (next_route_ + 1) % (sizeof routes_ / sizeof routes_[0]);
        }
        slot->key = &ids;
        slot->generation = generation;
        slot->route = route;
    }
    return route;
}

// Cached routes hold shared references and would keep a closed connection alive until their slot
// was reused.
void accept_service::forget_routes() {
    std::lock_guard<std::mutex> lock(routes_mutex_);
    for (route_slot& slot : routes_) slot = route_slot();
}

void accept_service::send_to_set(const std::set<uint32_t>& ids, const void* p1, uint32_t l1,
                                 const void* p2, uint32_t l2, const void* p3, uint32_t l3,
                                 const void* p4, uint32_t l4, int behind_mark) {
    if (ids.empty()) return;
    // One copy for all clients, in the store when it has room.
    tuft::shared_buffer message;
    // When the store cannot take the block, an ordinary message is built from the same four
    // pieces.
    if (!media_sender_.store().gather(&ids, message, p1, l1, p2, l2, p3, l3, p4, l4))
        message = gather_message(p1, l1, p2, l2, p3, l3, p4, l4);
    // Read by tally() when a client refuses the message, to choose between dropping it and
    // disconnecting.
    tcp_word(message, tcp_field_behind_mark) = behind_mark;
    // Resolved before the feed lock is taken, so the table and route locks are not acquired inside
    // it.
    std::shared_ptr<const set_route> route = route_for(ids);
    uint32_t sent = 0, dropped = 0;
    const uint32_t threshold = tcp_drop_threshold();
    media_feeds& feeds = media_sender_.feeds();
    {
        // The block goes into the stream's feed once for all the clients
        // that read it there; the others get it queued.
        std::lock_guard<std::mutex> lock(feeds.mutex());
        media_feed& feed = feeds.follow(&ids, route, route->conns);
        const uint64_t seq = feeds.publish(feed, message);
        // Clients already reading the feed are counted here in one step. One that switches over in
        // the loop below was not yet among them and is counted by tally(), so nobody is counted
        // twice.
        sent += static_cast<uint32_t>(feed.readers.size());
        std::vector<shared_buffer_tcp>& direct = feed.direct;
        // The index advances only when the entry stays. With A, B, C in the list and B turning
        // into a reader, C moves into B's place and index 1 is served again, now for C.
        for (size_t i = 0; i < direct.size();) {
            // Each connection's queue is cold by now (its sender took from
            // it): fetch a few ahead while this one is served.
            if (i + 4 < direct.size()) __builtin_prefetch(direct[i + 4].get(), 1);
            if (i + 2 < direct.size()) direct[i + 2]->prefetch();
            const buffer_tcp::offer_result result =
                direct[i]->offer_in_feed(message, threshold, feed, seq);
            tally(*direct[i], result, message, sent, dropped);
            if (result == buffer_tcp::offer_read) {
                shared_buffer_tcp reader = std::move(direct[i]);
                direct[i] = std::move(direct.back());
                direct.pop_back();
                // The block's sequence number goes along, because the new reader has just been
                // offered this very block from the feed.
                feeds.joined(feed, std::move(reader), seq);
                continue;
            }
            ++i;
        }
    }
    tcp_add_sent(sent);
    tcp_add_dropped(dropped);
}

void accept_service::send(uint32_t conn_id, const void* p1, uint32_t l1, const void* p2,
                          uint32_t l2, const void* p3, uint32_t l3, const void* p4, uint32_t l4) {
    send_buffer(conn_id, gather_message(p1, l1, p2, l2, p3, l3, p4, l4));
}

// Nothing is closed here: the mark travels with the message, so the order to close stays behind
// data queued earlier. send_final works alike with the stronger tcp_close_at_once mark.
void accept_service::send_close(uint32_t conn_id, const void* p1, uint32_t l1, const void* p2,
                                uint32_t l2, const void* p3, uint32_t l3, const void* p4,
                                uint32_t l4) {
    tuft::shared_buffer message = gather_message(p1, l1, p2, l2, p3, l3, p4, l4);
    tcp_word(message, tcp_field_close_after) = 1;
    send_buffer(conn_id, message);
}

void accept_service::send_final(uint32_t conn_id, const void* bytes, uint32_t length) {
    tuft::shared_buffer message = gather_message(bytes, length, nullptr, 0, nullptr, 0, nullptr, 0);
    tcp_word(message, tcp_field_close_after) = tcp_close_at_once;
    send_buffer(conn_id, message);
}

// Only shuts the connection down; its table entry stays until on_closed runs.
void accept_service::close(uint32_t conn_id) {
    if (shared_buffer_tcp c = find(conn_id)) c->shut_down();
}

void accept_service::close_all() {
    // Ids are copied first because connections may end while the loop runs, and on_closed erases
    // from the table, which would invalidate an iterator.
    std::set<uint32_t> ids;
    {
        std::lock_guard<std::recursive_mutex> lock(table_mutex_);
        for (auto& entry : table_) ids.insert(entry.first);
    }
    for (uint32_t id : ids) close(id);
}

// Takes a finished connection out of service in a fixed order: off the table, parked, its close
// event queued, and the live count lowered last.
void accept_service::on_closed(uint32_t conn_id) {
    shared_buffer_tcp connection;
    {
        std::lock_guard<std::recursive_mutex> lock(table_mutex_);
        auto it = table_.find(conn_id);
        if (it != table_.end()) {
            connection = it->second;
            table_.erase(it);
            auto count = per_address_.find(connection->peer_ip());
            // Dropping the entry at zero keeps the map from growing with every address ever seen.
            if (count != per_address_.end() && --count->second == 0) per_address_.erase(count);
            ++table_generation_;
        }
    }
    // Must follow the generation change above. A route_for still working with the old generation
    // then fails its check and cannot store the closed connection again after the slots are
    // cleared.
    if (connection) forget_routes();
    if (connection) {
        std::lock_guard<std::recursive_mutex> lock(closed_mutex_);
        closed_.push_back(connection);
        ++closed_count_;
    }
    connection.reset();
    tuft::shared_buffer event;
    tcp_word(event, tcp_field_event_type) = tcp_event_closed;
    tcp_word(event, tcp_field_conn_id) = static_cast<int32_t>(conn_id);
    queue_event(event);
    shared_buffer_tcp released;
    {
        std::lock_guard<std::recursive_mutex> lock(closed_mutex_);
        if (closed_count_ > closed_parking) {
            // Moved to a local so that the connection's destructor, if this was the last
            // reference, runs after the lock is released.
            released = closed_.front();
            closed_.pop_front();
            --closed_count_;
        }
    }
    released.reset();
    // Has to stay last: once the count reaches zero the destructor may go on and destroy the
    // service. Notifying under the lock keeps the condition variable alive until the call is done.
    std::lock_guard<std::mutex> lock(live_mutex_);
    if (--live_ == 0) live_cv_.notify_all();
}

// Stamps type and id onto the buffer passed in and queues it; mt2st later reports its size back to
// the connection as handled.
void accept_service::post_event(uint32_t conn_id, tuft::shared_buffer& event) {
    tcp_word(event, tcp_field_event_type) = tcp_event_data;
    tcp_word(event, tcp_field_conn_id) = static_cast<int32_t>(conn_id);
    queue_event(event);
}

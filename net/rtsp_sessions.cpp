/*
 * Keeps the playing clients of two streams in lists that are replaced, not edited. insert, erase
 * and clear build a new list under the table's lock and publish it, so the membership of a list
 * does not change while a reader goes through it. Old and new lists share their entries through
 * shared_ptr, and the atomic key_wait is what changes in an entry after its creation.
 */
#include "net/rtsp_sessions.h"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <mutex>

namespace {

struct stream_table {
    std::recursive_mutex lock;  // serialises the writers
    rtsp_cow<rtsp_session_list> list;
};

// Any number but 1 selects table 0. insert, erase, snapshot and end_key_wait therefore test valid
// first; otherwise stream 2 would act on the clients of stream 0.
stream_table& table(int stream) {
    static stream_table tables[2];
    return tables[stream == 1 ? 1 : 0];
}

bool valid(int stream) { return stream == 0 || stream == 1; }

sockaddr_in destination(uint32_t ip, int32_t port) {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    // The -1 of a track that was not set up becomes port 0 here; the bare cast would turn it into
    // 65535.
    a.sin_port = htons(static_cast<uint16_t>(port > 0 && port < 65536 ? port : 0));
    return a;
}

// Copies the pointers, not the entries, so a key_wait cleared through the old list is cleared in
// the new one too. A table without a list yet counts as empty.
rtsp_session_list copy_of(const rtsp_session_list* list) {
    return list ? *list : rtsp_session_list();
}

}  // namespace

// session.key_wait keeps the value from the start; the atomic beside it is the live one.
rtsp_session_entry::rtsp_session_entry(const rtsp_session& s) : session(s), key_wait(s.key_wait) {
    to[0] = destination(s.client_ip, s.video_rtp);
    to[1] = destination(s.client_ip, s.video_rtcp);
    to[2] = destination(s.client_ip, s.audio_rtp);
    to[3] = destination(s.client_ip, s.audio_rtcp);
}

const rtsp_cow<rtsp_session_list>& rtsp_session_table::lists(int stream) {
    return table(stream).list;
}

bool rtsp_session_table::insert(int stream, const rtsp_session& session) {
    if (!valid(stream)) return false;
    auto& t = table(stream);
    std::lock_guard<std::recursive_mutex> guard(t.lock);
    rtsp_session_list next = copy_of(t.list.get());
    // Finds the place that keeps the list sorted: with connections 3 and 7 present, 5 goes in
    // before 7. A connection that is already there is found at the same place, so one comparison
    // detects the duplicate.
    auto at = std::lower_bound(next.begin(), next.end(), session.conn_id,
                               [](const std::shared_ptr<rtsp_session_entry>& e, uint32_t id) {
                                   return e->session.conn_id < id;
                               });
    if (at != next.end() && (*at)->session.conn_id == session.conn_id) return false;
    next.insert(at, std::make_shared<rtsp_session_entry>(session));
    t.list.replace(std::unique_ptr<rtsp_session_list>(new rtsp_session_list(std::move(next))));
    return true;
}

void rtsp_session_table::erase(int stream, uint32_t conn_id) {
    if (!valid(stream)) return;
    auto& t = table(stream);
    std::lock_guard<std::recursive_mutex> guard(t.lock);
    const rtsp_session_list* current = t.list.get();
    if (!current) return;
    rtsp_session_list next;
    next.reserve(current->size());
    for (const auto& e : *current)
        if (e->session.conn_id != conn_id) next.push_back(e);
    // Nothing was removed, so the current list stays published.
    if (next.size() == current->size()) return;
    t.list.replace(std::unique_ptr<rtsp_session_list>(new rtsp_session_list(std::move(next))));
}

void rtsp_session_table::erase_all(uint32_t conn_id) {
    erase(0, conn_id);
    erase(1, conn_id);
}

// The two locks are taken one after the other, so the answer is not a view of both tables at the
// same moment.
int rtsp_session_table::find_stream(uint32_t conn_id) {
    for (int stream = 0; stream < 2; ++stream) {
        auto& t = table(stream);
        std::lock_guard<std::recursive_mutex> guard(t.lock);
        if (const rtsp_session_list* list = t.list.get())
            for (const auto& e : *list)
                if (e->session.conn_id == conn_id) return stream;
    }
    return -1;
}

void rtsp_session_table::snapshot(int stream, std::vector<rtsp_session>& out) {
    out.clear();
    if (!valid(stream)) return;
    auto& t = table(stream);
    std::lock_guard<std::recursive_mutex> guard(t.lock);
    if (const rtsp_session_list* list = t.list.get())
        for (const auto& e : *list) {
            out.push_back(e->session);
            // The copied session still has its starting value, so the live flag is put over it.
            out.back().key_wait = e->key_wait.load();
        }
}

// Clears the flag inside the shared entry, so no new list is needed and a reader already going
// through the current one can see the change.
void rtsp_session_table::end_key_wait(int stream, uint32_t conn_id) {
    if (!valid(stream)) return;
    auto& t = table(stream);
    std::lock_guard<std::recursive_mutex> guard(t.lock);
    if (const rtsp_session_list* list = t.list.get())
        for (const auto& e : *list)
            if (e->session.conn_id == conn_id) e->key_wait.store(0);
}

void rtsp_session_table::clear() {
    for (int stream = 0; stream < 2; ++stream) {
        auto& t = table(stream);
        std::lock_guard<std::recursive_mutex> guard(t.lock);
        // A table that had a list gets an empty one, not null; a table that never had one stays
        // null.
        if (t.list.get()) t.list.replace(std::unique_ptr<rtsp_session_list>(new rtsp_session_list()));
    }
}

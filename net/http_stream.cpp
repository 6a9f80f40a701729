/*
 * Answers media requests over HTTP and fans pushed media blocks out to the connections that asked
 * for them. A continuous-stream request queues its reply header and enters the connection in a
 * table; later pushes send to that table's receiving ids. FLV and fMP4 clients first wait there
 * until a push offers a start point, and then get the stored header ahead of it. Single pictures
 * and HLS are answered at once from what was last pushed. The web_ functions find the object
 * through one atomic pointer, so register_uris must run before pushes reach anyone.
 */
#include "net/http_stream.h"

#include <stdio.h>
#include <stdlib.h>

#include <functional>

#include "core/config_records.h"
#include "net/accept_service.h"
#include "net/fmp4_key_fragment.h"
#include "net/http_reply.h"
#include "net/http_service.h"
#include "net/push_recorder.h"

namespace {

// Not owned. The release store in register_uris pairs with the acquire load in serving(), so a
// thread that finds the pointer also finds the handlers registered.
std::atomic<http_stream*> serving_streams{nullptr};

// Guards the two-element arrays against stream numbers from outside. The request handlers that
// register_uris binds to 0 or 1 index without this check and rely on that binding.
bool valid_stream(int stream) { return stream == 0 || stream == 1; }

const char reply_ts[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-cache\r\n"
    "Access-Control-Allow-Origin: *\r\nServer: Duv\r\n\r\n";
// The boundary named here must stay equal to the text after the two leading dashes in
// mjpg_part_format, or clients cannot split the parts.
const char reply_mjpg[] =
    "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nContent-Type: multipart/x-mixed-replace;boundary=mjpeg88888888\r\n"
    "Access-Control-Allow-Origin: *\r\nServer: Duv\r\nConnection: keep-alive\r\n\r\n";
const char reply_flv[] =
    "HTTP/1.1 200 OK\r\nContent-Type: video/flv\r\nServer: Duv\r\nConnection: close\r\nPragma: no-cache\r\n"
    "Cache-Control: no-cache, no-store, must-revalidate\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
const char reply_fmp4[] =
    "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: video/mp4; charset=utf-8\r\n"
    "Keep-Alive: timeout=15, max=100\r\n\r\n";
const char reply_jpg_format[] =
    "HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: image/jpeg\r\nCache-Control: no-cache\r\n"
    "Access-Control-Allow-Origin: *\r\nServer: Duv\r\n\r\n";
const char mjpg_part_format[] = "--mjpeg88888888\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n";
const char reply_hls_format[] =
    "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: %d\r\nContent-Type: application/vnd.apple.mpegurl\r\n"
    "Cache-Control: no-cache, must-revalidate\r\nAccess-Control-Allow-Origin: *\r\nPramga: no-cache\r\n"
    "Connection: keep-alive\r\n\r\n";
const char reply_segment_format[] =
    "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n"
    "Access-Control-Allow-Origin: *\r\nConnection: keep-alive\r\n\r\n";

// FLV, fMP4 and private packets cannot lose a piece without breaking the
// client's picture, and a piece may be a whole frame: a client that falls
// this far behind is cut off instead of queueing without bound.
constexpr int framed_behind_mark = tcp_behind_disconnect;

// A negative length becomes 0; a plain cast would turn -1 into 4294967295.
uint32_t u32(int length) { return length > 0 ? static_cast<uint32_t>(length) : 0; }

}  // namespace

http_stream::http_stream(http_service& router, accept_service& tcp) : router_(router), tcp_(tcp) {}

http_stream::~http_stream() {
    // Withdraws the object only while it is still the serving one: if another has registered
    // since, the exchange fails and that one stays. A failed exchange overwrites its first
    // argument, hence the local copy of this.
    http_stream* self = this;
    serving_streams.compare_exchange_strong(self, nullptr);
}

http_stream* http_stream::serving() { return serving_streams.load(std::memory_order_acquire); }

void http_stream::register_uris() {
    using handler = bool (http_stream::*)(int, uint32_t);
    for (int s = 0; s < 2; ++s) {
        const stream_config& c = config_stream(s);
        const std::pair<const cfg_text*, handler> paths[] = {
            {&c.http_ts_uri, &http_stream::request_ts},   {&c.http_jpg_uri, &http_stream::request_jpg},
            {&c.http_mjpg_uri, &http_stream::request_mjpg}, {&c.http_hls_uri, &http_stream::request_hls},
            {&c.http_flv_uri, &http_stream::request_flv}, {&c.http_private_uri, &http_stream::request_private},
            {&c.http_fmp4_uri, &http_stream::request_fmp4},
        };
        for (const auto& p : paths) {
            // The array and p are gone after this pass of the outer loop, while the router still
            // has the lambda, so the member pointer and s are captured by value.
            handler h = p.second;
            router_.add_stream_handler(p.first->get(), [this, h, s](const std::string&, request_params,
                                                                    http_reply& reply, const std::string&,
                                                                    const std::string&, uint64_t conn_id, int,
                                                                    uint32_t) {
                reply.first = "octet";
                return (this->*h)(s, static_cast<uint32_t>(conn_id));
            });
        }
    }
    router_.add_substring_handler(".ts", [this](const std::string& path, request_params, http_reply& reply,
                                                const std::string&, const std::string&, uint64_t conn_id, int,
                                                uint32_t) {
        reply.first = "octet";
        return request_hls_segment(path, static_cast<uint32_t>(conn_id));
    });
    serving_streams.store(this, std::memory_order_release);
}

// Any stream number but 1 means stream 0, so client_count cannot index outside the arrays. The
// fMP4 case leaves by break, which gives the function a return on every path.
http_stream_clients& http_stream::table(http_stream_kind kind, int stream) {
    const int s = stream == 1 ? 1 : 0;
    switch (kind) {
        case stream_kind_ts: return ts_[s];
        case stream_kind_private: return private_[s];
        case stream_kind_mjpeg: return mjpg_[s];
        case stream_kind_flv: return flv_[s];
        case stream_kind_fmp4: break;
    }
    return fmp4_[s];
}

size_t http_stream::client_count(http_stream_kind kind, int stream) { return table(kind, stream).size(); }

// The id does not tell the connection's kind or stream, so all ten tables are tried. Removing an
// absent id does not move a table's generation, so the other tables need no rebuild on the pushing
// side.
void http_stream::on_close(uint32_t conn_id) {
    for (int s = 0; s < 2; ++s)
        for (http_stream_kind k :
             {stream_kind_ts, stream_kind_flv, stream_kind_private, stream_kind_mjpeg, stream_kind_fmp4})
            table(k, s).remove(conn_id);
}

// Requests. The reply header is queued before the connection enters its
// table, so no media can get ahead of it.

// Queues the stream's reply header, then lets the connection into the table.
static bool start_client(const char* request, int stream, uint32_t conn_id, tcp_service& tcp, const char* reply,
                         size_t reply_length, http_stream_clients& table, http_stream_clients::state state) {
    printf("%s:%d\n", request, stream);
    tcp.send(conn_id, reply, static_cast<uint32_t>(reply_length));
    // A viewer may wait long for its first picture: no idle limit for it.
    tcp.set_media_client(conn_id, true);
    table.add(conn_id, state);
    return true;
}

// Enters as receiving: push_ts never calls start_waiting, so a waiting entry here would get
// nothing. The same holds for MJPEG and the private stream.
bool http_stream::request_ts(int stream, uint32_t conn_id) {
    return start_client("request_ts", stream, conn_id, tcp_, reply_ts, sizeof reply_ts - 1, ts_[stream],
                        http_stream_clients::receiving);
}

bool http_stream::request_mjpg(int stream, uint32_t conn_id) {
    return start_client("request_mjpg", stream, conn_id, tcp_, reply_mjpg, sizeof reply_mjpg - 1, mjpg_[stream],
                        http_stream_clients::receiving);
}

// Enters as waiting, so that tags already flowing pass the client by until push_flv can begin with
// the stored header and a suitable tag.
bool http_stream::request_flv(int stream, uint32_t conn_id) {
    return start_client("request_flv", stream, conn_id, tcp_, reply_flv, sizeof reply_flv - 1, flv_[stream],
                        http_stream_clients::waiting);
}

bool http_stream::request_fmp4(int stream, uint32_t conn_id) {
    return start_client("request_fmp4", stream, conn_id, tcp_, reply_fmp4, sizeof reply_fmp4 - 1, fmp4_[stream],
                        http_stream_clients::waiting);
}

bool http_stream::request_private(int stream, uint32_t conn_id) {
    printf("request_private:%d\n", stream);
    // The web server's own empty reply, queued here so that it is ahead of
    // the first packet.
    const std::string head = http_200_header(0, "", true);
    tcp_.send(conn_id, head.data(), static_cast<uint32_t>(head.size()));
    tcp_.set_media_client(conn_id, true);
    private_[stream].add(conn_id, http_stream_clients::receiving);
    return true;
}

// Takes the latest picture from push_jpeg under the lock and sends it after the release, so
// queueing does not hold up the pushing thread. Before the first picture the reply is a header
// with Content-Length 0 and no body.
bool http_stream::request_jpg(int stream, uint32_t conn_id) {
    tuft::shared_buffer copy;
    {
        std::lock_guard<std::recursive_mutex> lock(picture_mutex_[stream]);
        const tuft::shared_buffer& p = picture_[stream];
        if (!copy.assign(p.data(), p.size())) copy.buf->length = 0;  // no room: an empty reply
    }
    // The two characters of %d grow to at most 11 for an int, so 16 spare bytes rule out
    // truncation and n is the true length. A 52000-byte picture prints five digits, three more
    // than the format.
    char head[sizeof reply_jpg_format + 16];
    const int n = snprintf(head, sizeof head, reply_jpg_format, static_cast<int>(copy.size()));
    tcp_.send(conn_id, head, static_cast<uint32_t>(n));
    if (copy.size()) tcp_.send_buffer(conn_id, copy);
    return true;
}

bool http_stream::request_hls(int stream, uint32_t conn_id) {
    const std::string text = hls_[stream].text();
    // Decided before any header is queued, as are both refusals in request_hls_segment, so a false
    // return has put nothing on the connection.
    if (text.empty()) return false;
    char head[sizeof reply_hls_format + 16];
    const int n = snprintf(head, sizeof head, reply_hls_format, static_cast<int>(text.size()));
    tcp_.send(conn_id, head, static_cast<uint32_t>(n));
    tuft::shared_buffer body;
    if (body.assign(text.data(), text.size())) tcp_.send_buffer(conn_id, body);
    return true;
}

bool http_stream::request_hls_segment(const std::string& path, uint32_t conn_id) {
    int stream = -1;
    int64_t number = 0;
    if (!hls_segment_name(path, stream, number) || !valid_stream(stream)) return false;
    tuft::shared_buffer segment;
    if (!hls_[stream].find(number, segment)) return false;
    char head[sizeof reply_segment_format + 24];
    const int n = snprintf(head, sizeof head, reply_segment_format, static_cast<int>(segment.size()));
    tcp_.send(conn_id, head, static_cast<uint32_t>(n));
    // The segment's own bytes, shared, in a message whose words are all 0.
    tuft::shared_buffer message;
    // Only buf is taken over. The segment has words of its own, such as word 4 that web_update_hls
    // records, and the TCP side reads settings like the behind mark from a message's words.
    message.buf = segment.buf;
    tcp_.send_buffer(conn_id, message);
    return true;
}

// Pushes (main thread).

void http_stream::push_ts(int stream, const uint8_t* bytes, int length) {
    if (!valid_stream(stream)) return;
    // The reference points into the table's pushing-side view, which a later receivers or
    // start_waiting call may change, so it is used at once and not kept.
    const std::set<uint32_t>& ids = ts_[stream].receivers();
    if (!ids.empty()) tcp_.send_to_set(ids, bytes, u32(length), nullptr, 0, nullptr, 0, nullptr, 0, tcp_behind_keep);
}

void http_stream::push_private(int stream, const uint8_t* bytes, int length, const uint8_t* more,
                               int more_length) {
    if (!valid_stream(stream)) return;
    const std::set<uint32_t>& ids = private_[stream].receivers();
    if (!ids.empty())
        tcp_.send_to_set(ids, bytes, u32(length), more, u32(more_length), nullptr, 0, nullptr, 0,
                         framed_behind_mark);
}

// Calls receivers(), which may rebuild the table's unlocked view, so this belongs to the pushing
// thread although it reads like a plain query.
bool http_stream::private_wanted(int stream) {
    return valid_stream(stream) && !private_[stream].receivers().empty();
}

void http_stream::push_jpeg(int stream, const uint8_t* bytes, int length) {
    if (!valid_stream(stream)) return;
    tuft::shared_buffer picture;
    if (!picture.assign(bytes, u32(length))) return;  // no room: the picture is dropped
    {
        // Stored before the viewers are looked at: request_jpg needs the latest picture even when
        // no MJPEG client is connected.
        std::lock_guard<std::recursive_mutex> lock(picture_mutex_[stream]);
        picture_[stream] = picture;
    }
    const std::set<uint32_t>& ids = mjpg_[stream].receivers();
    if (ids.empty()) return;
    char part[sizeof mjpg_part_format + 16];
    // For a 1000-byte picture the client gets the boundary line and Content-Length: 1000, then the
    // 1000 bytes, then a CRLF that the length does not count and that sets off the next boundary.
    const int n = snprintf(part, sizeof part, mjpg_part_format, static_cast<int>(picture.size()));
    tcp_.send_to_set(ids, part, static_cast<uint32_t>(n), picture.data(), static_cast<uint32_t>(picture.size()),
                     "\r\n", 2, nullptr, 0, tcp_behind_drop);
}

void http_stream::store_header(std::map<int, tuft::shared_buffer>& store, std::recursive_mutex& mutex, int stream,
                               const uint8_t* bytes, int length) {
    tuft::shared_buffer header;
    if (!header.assign(bytes, u32(length))) return;  // no room: the old header stays
    std::lock_guard<std::recursive_mutex> lock(mutex);
    store[stream] = header;
}

void http_stream::send_header(std::map<int, tuft::shared_buffer>& store, std::recursive_mutex& mutex, int stream,
                              const std::set<uint32_t>& ids) {
    tuft::shared_buffer header;
    bool found = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        auto it = store.find(stream);
        if (it != store.end()) {
            header = it->second;
            found = true;
        }
    }
    // One stored copy for every client; its words are all 0.
    if (found)
        for (uint32_t id : ids) tcp_.send_buffer(id, header);
}

void http_stream::push_flv(int stream, const uint8_t* bytes, int length, int kind) {
    if (!valid_stream(stream)) return;
    // A new header replaces the stored one and is sent to nobody now; it goes out when a waiting
    // client starts.
    if (kind == 3) {
        store_header(flv_headers_, flv_headers_mutex_, stream, bytes, length);
        return;
    }
    http_stream_clients& t = flv_[stream];
    // A waiting client starts with the header and a key frame (any tag for
    // a stream without video).
    if (kind == 1 || config_system().audio_only == 1) {
        // Suppose client 7 waits on a stream with video. A kind 0 tag skips this block and misses
        // 7. The next kind 1 tag makes started {7} and queues the stored header for 7; the
        // receivers below then include 7, so this same tag follows its header.
        const std::set<uint32_t> started = t.start_waiting();
        if (!started.empty()) send_header(flv_headers_, flv_headers_mutex_, stream, started);
    }
    const std::set<uint32_t>& ids = t.receivers();
    if (!ids.empty())
        tcp_.send_to_set(ids, bytes, u32(length), nullptr, 0, nullptr, 0, nullptr, 0, framed_behind_mark);
}

void http_stream::push_fmp4(int stream, const uint8_t* bytes, int length, int kind) {
    if (!valid_stream(stream)) return;
    // Kind 3 is the one value told apart here; whether a fragment can start a client is read from
    // its bytes, not from kind.
    if (kind == 3) {
        store_header(fmp4_inits_, fmp4_inits_mutex_, stream, bytes, length);
        return;
    }
    http_stream_clients& t = fmp4_[stream];
    // A fragment may be cut by duration inside a GOP: waiting clients start
    // only at one that begins with a sync sample, so they can decode at once.
    if (fmp4_fragment_starts_with_sync(bytes, static_cast<uint64_t>(length < 0 ? 0 : length))) {
        const std::set<uint32_t> started = t.start_waiting();
        if (!started.empty()) send_header(fmp4_inits_, fmp4_inits_mutex_, stream, started);
    }
    const std::set<uint32_t>& ids = t.receivers();
    if (!ids.empty())
        tcp_.send_to_set(ids, bytes, u32(length), nullptr, 0, nullptr, 0, nullptr, 0, framed_behind_mark);
}

int http_stream::update_hls_playlist(int stream, const tuft::shared_buffer& segment) {
    if (!valid_stream(stream)) return -1;
    // No lock is taken here, though the event thread reads the same playlist in request_hls and
    // request_hls_segment: the guarding is left to hls_playlist.
    hls_[stream].update(segment);
    return 0;
}

// Entry points. Each first hands the call to the push recorder, which keeps
// it only while a test has switched it on.

void web_push_ts(int stream, const uint8_t* bytes, int length) {
    push_record_add("web_push_ts", stream, 0, bytes, length);
    if (http_stream* s = http_stream::serving()) s->push_ts(stream, bytes, length);
}

void web_push_jpeg(int stream, const uint8_t* bytes, int length) {
    push_record_add("web_push_jpeg", stream, 0, bytes, length);
    if (http_stream* s = http_stream::serving()) s->push_jpeg(stream, bytes, length);
}

void web_push_flv(int stream, const uint8_t* bytes, int length, int kind) {
    push_record_add("web_push_flv", stream, kind, bytes, length);
    if (http_stream* s = http_stream::serving()) s->push_flv(stream, bytes, length, kind);
}

void web_push_fmp4(int stream, const uint8_t* bytes, int length, int kind) {
    push_record_add("web_push_fmp4", stream, kind, bytes, length);
    if (http_stream* s = http_stream::serving()) s->push_fmp4(stream, bytes, length, kind);
}

void web_push_private(int stream, const uint8_t* bytes, int length) {
    push_record_add("web_push_private", stream, 0, bytes, length);
    if (http_stream* s = http_stream::serving()) s->push_private(stream, bytes, length);
}

void web_push_private_parts(int stream, const uint8_t* header, int header_length, const uint8_t* bytes,
                            int length) {
    // The pieces are joined for the recorder under the name web_push_private, so a 12-byte header
    // and a 500-byte frame are recorded like one 512-byte call. header_length must not be
    // negative, since it forms the end of a range.
    if (push_recording_enabled()) {
        std::vector<uint8_t> joined(header, header + header_length);
        if (length > 0) joined.insert(joined.end(), bytes, bytes + length);
        push_record_add("web_push_private", stream, 0, joined.data(), static_cast<int>(joined.size()));
    }
    if (http_stream* s = http_stream::serving()) s->push_private(stream, header, header_length, bytes, length);
}

bool web_private_wanted(int stream) {
    // The recorder counts as a reader, so packets are made while it records even with no client or
    // no server.
    if (push_recording_enabled()) return true;
    http_stream* s = http_stream::serving();
    return s && s->private_wanted(stream);
}

// Returns -1 when a serving object refuses the stream number. The 0 also covers the case that none
// serves, so it does not prove that a playlist took the segment.
int web_update_hls(int stream, const tuft::shared_buffer& segment) {
    push_record_add("web_update_hls", stream, 0, segment.data(), static_cast<int>(segment.size()),
                    static_cast<uint32_t>(segment.word(4)), segment.pts);
    if (http_stream* s = http_stream::serving()) return s->update_hls_playlist(stream, segment);
    return 0;
}

bool web_hls_status(int stream, hls_playlist::counts& counts) {
    http_stream* s = http_stream::serving();
    // playlist() maps any number but 1 to stream 0, so without this check stream 5 would report
    // stream 0's counts. On false, counts is left untouched.
    if (!s || !valid_stream(stream)) return false;
    counts = s->playlist(stream).status();
    return true;
}

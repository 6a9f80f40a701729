// The HTTP media streams of the web server: transport stream, FLV,
// fragmented MP4, MJPEG, single JPEG pictures, the private framed stream and
// the HLS playlist with its segments, for streams 0 and 1.
//
// Request handlers run on the web server's event thread: each queues its
// reply header and then enters the connection into the stream's table of
// that kind. The push entry points run on the main thread for every block the
// stream outputs produce: one shared copy of the block is queued for all the
// connections of the table; no table lock is held while queueing and, while
// the tables stay unchanged, none is taken at all.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/buffer.h"
#include "core/request_params.h"
#include "net/hls_playlist.h"
#include "net/http_stream_clients.h"

class accept_service;
class http_service;

// Push entry points (main thread). Without a serving web server, or for a
// stream other than 0 and 1, they do nothing.
void web_push_ts(int stream, const uint8_t* bytes, int length);
void web_push_jpeg(int stream, const uint8_t* bytes, int length);
// kind: 3 header block (kept for later clients), 1 key-frame video tag,
// 0 other video tag, 2 any other tag.
void web_push_flv(int stream, const uint8_t* bytes, int length, int kind);
// kind: 3 initialization segment (kept for later clients), else a fragment.
void web_push_fmp4(int stream, const uint8_t* bytes, int length, int kind);
void web_push_private(int stream, const uint8_t* bytes, int length);
// A private-stream packet as its header and its frame bytes (joined only
// into the one message every client shares).
void web_push_private_parts(int stream, const uint8_t* header, int header_length, const uint8_t* bytes,
                            int length);
// Whether a private-stream packet of the stream has a reader (a connected
// client, or the push recorder): without one the packet is not made at all.
bool web_private_wanted(int stream);

enum http_stream_kind {
    stream_kind_ts,
    stream_kind_private,
    stream_kind_mjpeg,
    stream_kind_flv,
    stream_kind_fmp4,
};

class http_stream {
public:
    http_stream(http_service& router, accept_service& tcp);
    ~http_stream();
    http_stream(const http_stream&) = delete;
    http_stream& operator=(const http_stream&) = delete;

    // Adds the stream URIs of both streams (as the settings stand now) and
    // the ".ts" segment handler to the router, and makes this object the one
    // the push entry points reach.
    void register_uris();
    // A connection ended: it leaves every table of both streams.
    void on_close(uint32_t conn_id);

    void push_ts(int stream, const uint8_t* bytes, int length);
    void push_private(int stream, const uint8_t* bytes, int length, const uint8_t* more = nullptr,
                      int more_length = 0);
    bool private_wanted(int stream);
    void push_jpeg(int stream, const uint8_t* bytes, int length);
    void push_flv(int stream, const uint8_t* bytes, int length, int kind);
    void push_fmp4(int stream, const uint8_t* bytes, int length, int kind);
    int update_hls_playlist(int stream, const tuft::shared_buffer& segment);

    bool request_ts(int stream, uint32_t conn_id);
    bool request_mjpg(int stream, uint32_t conn_id);
    bool request_flv(int stream, uint32_t conn_id);
    bool request_fmp4(int stream, uint32_t conn_id);
    bool request_private(int stream, uint32_t conn_id);
    bool request_jpg(int stream, uint32_t conn_id);
    bool request_hls(int stream, uint32_t conn_id);
    bool request_hls_segment(const std::string& path, uint32_t conn_id);

    size_t client_count(http_stream_kind kind, int stream);
    hls_playlist& playlist(int stream) { return hls_[stream == 1 ? 1 : 0]; }

    // The object the push entry points reach; null while none serves.
    static http_stream* serving();

private:
    http_stream_clients& table(http_stream_kind kind, int stream);
    void store_header(std::map<int, tuft::shared_buffer>& store, std::recursive_mutex& mutex, int stream,
                      const uint8_t* bytes, int length);
    // Sends the stored header (if any) to clients that start receiving now.
    void send_header(std::map<int, tuft::shared_buffer>& store, std::recursive_mutex& mutex, int stream,
                     const std::set<uint32_t>& ids);

    http_service& router_;
    accept_service& tcp_;
    http_stream_clients ts_[2];
    http_stream_clients private_[2];
    http_stream_clients mjpg_[2];
    http_stream_clients flv_[2];
    http_stream_clients fmp4_[2];
    std::map<int, tuft::shared_buffer> flv_headers_;
    std::recursive_mutex flv_headers_mutex_;
    std::map<int, tuft::shared_buffer> fmp4_inits_;
    std::recursive_mutex fmp4_inits_mutex_;
    hls_playlist hls_[2] = {hls_playlist(0), hls_playlist(1)};
    tuft::shared_buffer picture_[2];
    std::recursive_mutex picture_mutex_[2];
};

// Listed count, retired count and bytes of a stream's HLS playlist (for the
// status document); false while no web server serves the streams.
bool web_hls_status(int stream, hls_playlist::counts& counts);

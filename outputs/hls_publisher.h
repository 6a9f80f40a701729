// Upload of a stream's HLS segments to a remote HTTPS server: for every
// segment a short live playlist (test.m3u8, the newest three segments) and the
// segment itself (test<n>.ts), as HTTP PUT requests over one kept-alive TLS
// connection.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "core/buffer.h"

typedef struct ssl_st SSL;

class hls_publisher {
public:
    hls_publisher() = default;
    ~hls_publisher();
    hls_publisher(const hls_publisher&) = delete;
    hls_publisher& operator=(const hls_publisher&) = delete;

    // 0 connected, 1 already connected, -1 bad URL or no socket, -2 host not
    // resolved, -3 TCP connect failed, -4 TLS set-up failed.
    int connect(const char* url);
    // 0 done, 1 not connected, -1 failed (the caller closes).
    int publish(const tuft::shared_buffer& segment);
    void close();
    // Status text of the last HTTP response (e.g. "200 OK").
    std::string status_text() const;
    uint32_t media_sequence() const;

    // Seconds of the socket's send and receive time-outs (tests shorten it).
    void set_timeout_seconds(int seconds) { timeout_seconds_ = seconds; }

    // Not called by the program: all of a buffer through the publisher's
    // session, and one read from it; -1 on failure.
    int write_all(const void* bytes, int length);
    int read_some(void* bytes, int length);

private:
    struct response {
        bool any = false;     // something was read
        bool closes = false;  // the connection cannot carry another request
        std::string text;     // head and body as read (for the log)
    };
    response read_response();
    void take_status(const response& r);
    bool send_all(const char* bytes, size_t length);
    std::string playlist() const;
    std::string request_head(const std::string& name, size_t length, const char* type) const;

    mutable std::recursive_mutex lock_;
    mutable std::mutex status_lock_;  // never held across network calls
    int socket_ = 0;
    SSL* session_ = nullptr;
    std::string host_;
    int port_ = 0;
    std::string page_;
    uint32_t media_sequence_ = 0;
    std::string status_text_;
    std::deque<tuft::shared_buffer> segment_window_;
    std::string pending_;  // bytes read past the last response
    int timeout_seconds_ = 10;
};

// Masks the values of a URL's query ("cid=***"): the ingest key sits there.
std::string mask_query(const std::string& text);

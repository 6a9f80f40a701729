// One HTTP connection: collects its bytes, answers every complete request in
// order (pipelined requests included) and keeps the login it last read.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "core/buffer.h"
#include "core/request_params.h"

class accept_service;
class http_service;

// Limits a client cannot pass (adjustable from any thread).
struct http_limits {
    std::atomic<uint64_t> max_head{16 * 1024};       // request head (431 and close)
    std::atomic<uint64_t> max_body{1 << 20};         // ordinary request body (413 and close)
    std::atomic<uint64_t> max_upload{256ull << 20};  // multipart upload (413 and close)
};
http_limits& web_limits();

// An upload's session id ("id" of its request): empty, or at most 64
// letters, digits, '-' and '_'; it names a progress entry and is printed.
bool valid_upload_id(const std::string& id);

class http_session {
public:
    http_session(uint32_t conn_id, http_service* router, accept_service* service, int local_port);

    void on_data(uint32_t conn_id, tuft::shared_buffer& event);
    // The static-file reply for a path (or the 404 reply).
    void send_file(const std::string& path);
    // The Authorization header of the current request; fills user and password.
    bool check_auth();
    // Clears the request state; user and password stay.
    void reset_request();
    // The request's bytes at the front of the receive buffer.
    std::string request_text() const;

    uint32_t conn_id;
    std::string buffer;
    std::string method, path;
    request_params params;
    uint64_t header_length = 0;
    uint64_t content_length = 0;
    std::string content_type, boundary, upload_id;
    std::string user, password;
    uint32_t keep_alive_sent = 0;
    accept_service* service;
    int local_port;

private:
    bool is_upload() const;
    bool check_head();
    void fail(int status);
    void discard_request();
    void handle_request(uint32_t local_ip);

    http_service* router_;
    bool stale_ = false;
    bool reply_public_ = false;  // replies behind the login are not for other sites
    bool head_checked_ = false;
    bool timing_head_ = false;
    bool closing_ = false;
    uint64_t discard_ = 0;  // body bytes of a refused upload still to come
};

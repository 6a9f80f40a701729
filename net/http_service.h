// The web server's router: one session per connection, handlers by exact
// path, then by a text the path contains.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "core/request_params.h"

class accept_service;
class http_session;

// (content type, body). A content type of "octet" means the handler sent
// its whole response itself.
using http_reply = std::pair<std::string, std::string>;

// A web request handler: true when it answered the request.
using url_handler =
    std::function<bool(const std::string& path, request_params params, http_reply& reply,
                       const std::string& user, const std::string& password, uint64_t conn_id,
                       int local_port, uint32_t local_ip)>;

// Takes over a connection's bytes while a multipart upload arrives; it
// consumes the session's receive buffer and resets the request when done.
using upload_handler = std::function<void(http_session& session)>;

class http_service {
public:
    http_service();
    ~http_service();

    // The first registration of a path wins.
    void add_handler(const std::string& path, url_handler handler);
    // A media stream path: public (no login) while it equals one of the
    // streams' URI settings.
    void add_stream_handler(const std::string& path, url_handler handler);
    // Tried in ascending order of `text` for paths no exact entry matches.
    void add_substring_handler(const std::string& text, url_handler handler);
    bool routes_to_stream(const std::string& path) const;

    bool dispatch(const std::string& path, request_params params, http_reply& reply,
                  const std::string& user, const std::string& password, uint64_t conn_id,
                  int local_port, uint32_t local_ip);

    void set_upload_handler(upload_handler handler) { upload_ = std::move(handler); }
    const upload_handler& upload() const { return upload_; }

    void open_session(uint32_t conn_id, int local_port, accept_service* service);
    void close_session(uint32_t conn_id);
    http_session* find_session(uint32_t conn_id);
    size_t session_count() const { return sessions_.size(); }

private:
    std::map<uint64_t, std::unique_ptr<http_session>> sessions_;
    std::map<std::string, url_handler> exact_;
    std::map<std::string, url_handler> substring_;
    std::set<std::string> stream_paths_;
    upload_handler upload_;
};

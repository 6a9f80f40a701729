/*
 * Matches a request path to a registered handler and keeps the session of each open connection by
 * its id. Sessions get a pointer to this router and call dispatch for requests they have let
 * through. A false result from dispatch sends the session on to the static files.
 */
#include "net/http_service.h"

#include "net/http_session.h"

http_service::http_service() = default;
http_service::~http_service() = default;

void http_service::add_handler(const std::string& path, url_handler handler) {
    exact_.emplace(path, std::move(handler));
}

void http_service::add_stream_handler(const std::string& path, url_handler handler) {
    // emplace reports true only for a new path, so a path already taken by an ordinary handler is
    // not marked as a stream.
    if (exact_.emplace(path, std::move(handler)).second) stream_paths_.insert(path);
}

void http_service::add_substring_handler(const std::string& text, url_handler handler) {
    substring_.emplace(text, std::move(handler));
}

bool http_service::routes_to_stream(const std::string& path) const {
    return stream_paths_.count(path) != 0;
}

bool http_service::dispatch(const std::string& path, request_params params, http_reply& reply,
                            const std::string& user, const std::string& password,
                            uint64_t conn_id, int local_port, uint32_t local_ip) {
    // An exact match decides alone: if its handler returns false, the substring handlers are not
    // tried.
    auto exact = exact_.find(path);
    if (exact != exact_.end())
        return exact->second(path, params, reply, user, password, conn_id, local_port, local_ip);
    for (auto& entry : substring_)
        if (path.find(entry.first) != std::string::npos)
            return entry.second(path, params, reply, user, password, conn_id, local_port,
                                local_ip);
    return false;
}

void http_service::open_session(uint32_t conn_id, int local_port, accept_service* service) {
    sessions_[conn_id] = std::make_unique<http_session>(conn_id, this, service, local_port);
}

void http_service::close_session(uint32_t conn_id) { sessions_.erase(conn_id); }

http_session* http_service::find_session(uint32_t conn_id) {
    auto it = sessions_.find(conn_id);
    return it == sessions_.end() ? nullptr : it->second.get();
}

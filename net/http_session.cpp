/*
 * Turns the bytes of one connection into requests and replies. on_data appends them to the buffer
 * and loops: request_complete measures the request at the front, check_head judges its head once,
 * then the upload handler or handle_request takes over. The length, type and path fields describe
 * only that front request, so they are reset whenever it leaves the buffer. The login and the
 * closing, discarding and head timing states belong to the connection and outlive a request.
 */
#include "net/http_session.h"

#include <ctype.h>
#include <stdio.h>

#include "core/config_records.h"
#include "net/accept_service.h"
#include "net/auth.h"
#include "net/http_access.h"
#include "net/http_reply.h"
#include "net/http_request.h"
#include "net/http_service.h"
#include "net/http_static.h"

http_limits& web_limits() {
    static http_limits limits;
    return limits;
}

bool valid_upload_id(const std::string& id) {
    if (id.size() > 64) return false;
    // isalnum is defined only for unsigned char values and EOF, so a byte above 127 must not
    // arrive as a negative char.
    for (unsigned char c : id)
        if (!isalnum(c) && c != '-' && c != '_') return false;
    return true;
}

http_session::http_session(uint32_t id, http_service* router, accept_service* tcp, int port)
    : conn_id(id), service(tcp), local_port(port), router_(router) {}

void http_session::reset_request() {
    params.clear();
    header_length = content_length = 0;
    keep_alive_sent = 0;
    content_type.clear();
    boundary.clear();
    upload_id.clear();
    method.clear();
    path.clear();
    head_checked_ = false;
    stale_ = false;
}

std::string http_session::request_text() const {
    uint64_t n = header_length + content_length;
    // With a head of 120 bytes, a body of 30 and 400 bytes received, this gives the first 150; the
    // rest belongs to later requests. Before the head's end is known it gives the whole buffer.
    return header_length && n < buffer.size() ? buffer.substr(0, n) : buffer;
}

bool http_session::is_upload() const {
    return content_type == "multipart/form-data" && !boundary.empty();
}

bool http_session::check_auth() {
    // The method must be set before this call: handle_request gets it from parse_request,
    // check_head from the head alone.
    auth_result r = check_authorization(request_text(), method, request_target(request_text()),
                                        user, password);
    stale_ = r.stale;
    return r.accepted;
}

void http_session::fail(int status) {
    std::string reply = http_error_reply(status);
    service->send_final(conn_id, reply.data(), static_cast<uint32_t>(reply.size()));
    // From here on on_data ignores further bytes and its loop ends, so nothing behind the refused
    // request is answered.
    closing_ = true;
    buffer.clear();
}

// Drops the current request, and the part of its body still to come.
void http_session::discard_request() {
    // With a head of 200 bytes, a body of 1000 and 500 bytes received, the buffer is emptied and
    // 700 bytes stay to be skipped by on_data. The sum is taken before reset_request zeroes both
    // lengths.
    uint64_t total = header_length + content_length;
    if (buffer.size() >= total) {
        buffer.erase(0, total);
    } else {
        discard_ = total - buffer.size();
        buffer.clear();
    }
    reset_request();
}

// Limits and the upload's login, as soon as the head is complete; false
// when the request was refused.
bool http_session::check_head() {
    // on_data comes here again for each event while an ordinary body arrives; the flag lets the
    // checks run once per request.
    if (head_checked_) return true;
    head_checked_ = true;
    // This call also comes when the whole head arrived at once and head_started was never called.
    // Clearing the flag lets the next head be timed anew.
    service->head_complete(conn_id);
    timing_head_ = false;
    const http_limits& limits = web_limits();
    if (header_length > limits.max_head) {
        fail(431);
        return false;
    }
    if (int status = head_fault(buffer.substr(0, header_length))) {
        fail(status);
        return false;
    }
    // A multipart form without a body length, or with a length of 0, is refused here and does not
    // pass as an ordinary request.
    if (content_length == 0) {
        std::string type, mark;
        if (get_content_type(buffer.substr(0, header_length), type, mark) &&
            type == "multipart/form-data" && !mark.empty()) {
            fail(411);
            return false;
        }
    }
    if (is_upload()) {
        if (content_length > limits.max_upload) {
            fail(413);
            return false;
        }
        // The body may still be arriving, so only the head is parsed, into locals; check_auth
        // needs just the method from it.
        std::string head = buffer.substr(0, header_length);
        std::string m, p;
        request_params ignored;
        parse_request(head, m, p, ignored);
        method = m;
        if (!router_->upload() || !check_auth()) {
            // The reply is built before discard_request, which clears stale_. Unlike fail, this
            // way keeps the connection open for the next request.
            std::string reply = router_->upload() ? http_401_reply(stale_) : http_404_reply;
            service->send(conn_id, reply.data(), static_cast<uint32_t>(reply.size()));
            discard_request();
            return false;
        }
        // An upload changes the device (an archive even runs as root): a
        // browser's stored login must not do it for another site's page.
        if (is_cross_site(head)) {
            printf("cross-site upload refused: %s\n", mask_secrets(p).c_str());
            service->send(conn_id, http_403_reply, sizeof http_403_reply - 1);
            discard_request();
            return false;
        }
        // The id names a progress entry and is printed.
        if (!valid_upload_id(upload_id)) {
            printf("upload refused: bad session id\n");
            static const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nContent-Type: text/html\r\n\r\n";
            service->send(conn_id, reply, sizeof reply - 1);
            discard_request();
            return false;
        }
        method.clear();
        return true;
    }
    if (content_length > limits.max_body) {
        fail(413);
        return false;
    }
    return true;
}

void http_session::on_data(uint32_t id, tuft::shared_buffer& event) {
    if (closing_) return;
    const char* bytes = reinterpret_cast<const char*>(event.data());
    uint64_t size = event.size();
    // With 700 bytes left to discard, an event of 1000 adds its last 300 to the buffer; an event
    // of 500 is skipped whole and leaves 200.
    if (discard_) {
        uint64_t skip = size < discard_ ? size : discard_;
        bytes += skip;
        size -= skip;
        discard_ -= skip;
    }
    buffer.append(bytes, size);
    uint32_t local_ip = static_cast<uint32_t>(tcp_word(event, tcp_field_local_ip));

    while (!buffer.empty() && !closing_ && !discard_) {
        // This test comes before request_complete because the front of the buffer is then upload
        // data, not a request head. The handler ends the upload by resetting the request, which
        // makes is_upload false.
        if (is_upload()) {
            router_->upload()(*this);
            // Bytes after a finished upload are the next request.
            if (is_upload()) return;
            continue;
        }
        bool complete = request_complete(buffer, header_length, content_length, content_type,
                                         boundary, upload_id);
        if (header_length == 0) {
            // Head still arriving: bounded in size and in time, lines ended
            // by CR LF only.
            if (buffer.size() > web_limits().max_head) {
                fail(431);
                return;
            }
            if (has_bare_line_feed(buffer)) {
                fail(400);
                return;
            }
            // head_started is called once per head, however many events the head is spread over.
            if (!timing_head_) {
                timing_head_ = true;
                service->head_started(conn_id);
            }
            return;
        }
        // After a refusal the loop condition decides: it ends when the connection is closing or
        // body bytes are still to be skipped, else the next request is read.
        if (!check_head()) continue;
        // An accepted upload goes to its handler at the top of the loop without waiting for the
        // whole body.
        if (is_upload()) continue;
        if (!complete) return;
        handle_request(local_ip);
    }
    (void)id;
}

void http_session::handle_request(uint32_t local_ip) {
    std::string request = request_text();
    if (!parse_request(request, method, path, params)) {
        fail(400);
        return;
    }
    // Cleaned before the access check, so that check, the handlers and the file lookup all judge
    // the same path.
    path = clean_path(path);

    bool open = is_public_request(path, params, request, *router_);
    reply_public_ = open;
    // Three ways in, tried in order: a public request, user and pass parameters, then the
    // Authorization header. Only the last fills the user and password members, so after the first
    // two a handler gets the login last read on this connection.
    bool allowed = open;
    if (!allowed) {
        std::string u, p;
        if (find_param(params, "user", u) && find_param(params, "pass", p) &&
            check_credentials(u, p))
            allowed = true;
        else
            allowed = check_auth();
    }
    if (!allowed) {
        std::string reply = http_401_reply(stale_);
        service->send(conn_id, reply.data(), static_cast<uint32_t>(reply.size()));
    } else if (is_state_changing(method, path, params) && is_cross_site(request)) {
        printf("cross-site request refused: %s\n", mask_secrets(path).c_str());
        service->send(conn_id, http_403_reply, sizeof http_403_reply - 1);
    } else {
        http_reply reply;
        if (router_->dispatch(path, params, reply, user, password, conn_id, local_port, local_ip)) {
            if (reply.first != "octet") {
                std::string head = http_200_header(reply.second.size(), reply.first, open);
                service->send(conn_id, head.data(), static_cast<uint32_t>(head.size()),
                              reply.second.data(), static_cast<uint32_t>(reply.second.size()));
            }
        } else {
            send_file(path);
        }
    }
    // Only this request's bytes go; a pipelined one behind it moves to the front for the next
    // round of on_data.
    uint64_t total = header_length + content_length;
    buffer.erase(0, total < buffer.size() ? total : buffer.size());
    reset_request();
}

void http_session::send_file(const std::string& file_path) {
    static_file f = static_file_for(file_path);
    std::string bytes;
    if (!read_static_file(f.name, f.root, bytes)) {
        printf("not find file %s\n", mask_secrets(f.name).c_str());
        service->send(conn_id, http_404_reply, sizeof http_404_reply - 1);
        return;
    }
    printf("send file %s\n", mask_secrets(f.name).c_str());
    // reply_public_ still holds what handle_request decided for this request.
    std::string head = http_200_header(bytes.size(), content_type_for(f.name), reply_public_);
    service->send(conn_id, head.data(), static_cast<uint32_t>(head.size()), bytes.data(),
                  static_cast<uint32_t>(bytes.size()));
}

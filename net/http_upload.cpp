// Multipart uploads of the web server: receive progress, the keep-alive
// reply, and the hand-over of the uploaded file to the background writer.
#include <stdio.h>

#include <algorithm>

#include "device/long_progress.h"
#include "device/progress_table.h"
#include "net/accept_service.h"
#include "net/http_request.h"
#include "net/http_session.h"
#include "net/tcp_service.h"
#include "net/upload_target.h"

namespace {

constexpr uint32_t keep_alive_body = 10240;
constexpr uint32_t keep_alive_reserve = 32;
const char keep_alive_head[] =
    "HTTP/1.1 200 OK\r\nContent-Length: 10240\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
const char form_field[] = "Content-Disposition: form-data; name=\"upgrade\"; filename=";

}  // namespace

void http_session::keep_alive(bool final) {
    if (keep_alive_sent == 0) service->send(conn_id, keep_alive_head, sizeof keep_alive_head - 1);
    if (!final && keep_alive_body - keep_alive_sent < keep_alive_reserve) return;
    service->send(conn_id, ".", 1);
    ++keep_alive_sent;
    if (final) {
        const uint32_t rest = keep_alive_body - keep_alive_sent;
        if (rest > 0) {
            std::string dots(rest, '.');
            service->send(conn_id, dots.data(), rest);
            keep_alive_sent += rest;
        }
    }
}

void http_session::upload_step() {
    if (content_length == 0) return;
    // Only this request's bytes count (a pipelined request may follow), in
    // 64 bits; the receive phase never reports 100 or more.
    const uint64_t total = header_length + content_length;
    const uint64_t have = std::min<uint64_t>(buffer.size(), total);
    const uint64_t p = std::min<uint64_t>(have * 100 / content_length >> 1, 99);
    long_progress_set(upload_id, static_cast<int>(p));
    keep_alive(false);
    if (buffer.size() < total) return;
    if (!save_upload()) long_progress_set(upload_id, -1);
    keep_alive(true);
    buffer.erase(0, total);
    reset_request();
}

bool http_session::save_upload() {
    // Only the head and the form part's own header are read as text; the
    // file's bytes are copied once, into the buffer the writer takes over.
    const uint64_t total = header_length + content_length;
    const size_t field = buffer.find(form_field, header_length);
    if (field == std::string::npos || field >= total) return false;
    size_t open_quote = buffer.find('"', field + sizeof form_field - 1);
    if (open_quote == std::string::npos || open_quote >= total) return false;
    size_t close_quote = buffer.find('"', open_quote + 1);
    if (close_quote == std::string::npos || close_quote >= total) return false;
    std::string name = buffer.substr(open_quote + 1, close_quote - open_quote - 1);
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) {
            puts("upload refused: control byte in the file name");
            return false;
        }
    printf("filename:%s\n", name.c_str());
    if (name.find('\\') != std::string::npos) {
        name = name.substr(name.rfind('\\') + 1);
        printf("shortname:%s\n", name.c_str());
    }
    if (name.find('/') != std::string::npos) {
        name = name.substr(name.rfind('/') + 1);
        printf("shortname:%s\n", name.c_str());
    }
    const size_t start = buffer.find("\r\n\r\n", field);
    if (start == std::string::npos || start + 4 > total) return false;
    const size_t first = start + 4;
    const size_t mark = buffer.find(boundary, first);
    if (mark == std::string::npos || mark + boundary.size() > total || mark < first + 4) return false;
    const uint64_t size = mark - first - 4;

    std::string m, p;
    request_params params;
    if (!parse_request(buffer.substr(0, header_length), m, p, params)) return false;
    // The login was decided once, at the head: a Digest nonce may go stale
    // while a large upload arrives.
    std::string target;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(buffer.data()) + first;
    if (!upload_target(name, bytes, size, target)) {
        printf("upload %s refused\n", name.c_str());
        return false;
    }
    tuft::shared_buffer file = new_shared_buffer();
    if (size > 0 && !file.assign(bytes, size)) return false;
    hand_over_upload(upload_id, target, file);
    return true;
}

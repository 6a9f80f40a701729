/*
 * Takes in a multipart upload as its bytes gather in the session buffer. Each call of upload_step
 * reports progress and sends a piece of the reply; once head and body are complete, save_upload
 * cuts the file out and hands it to the writer. The 200 status leaves before the outcome is known,
 * so a refusal shows in the progress value, as -1, and not in the HTTP status.
 */
#include "api/http_upload.h"

#include <stdio.h>

#include <algorithm>

#include "api/upload_target.h"
#include "device/long_progress.h"
#include "device/progress_table.h"
#include "net/accept_service.h"
#include "net/http_request.h"
#include "net/http_session.h"
#include "net/tcp_service.h"

namespace {

// Must equal the Content-Length in keep_alive_head, or the client would wait for missing bytes or
// read surplus ones as the next reply.
constexpr uint32_t keep_alive_body = 10240;
constexpr uint32_t keep_alive_reserve = 32;
const char keep_alive_head[] =
    "HTTP/1.1 200 OK\r\nContent-Length: 10240\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
const char form_field[] = "Content-Disposition: form-data; name=\"upgrade\"; filename=";

}  // namespace

void upload_keep_alive(http_session& session, bool final) {
    if (session.keep_alive_sent == 0)
        session.service->send(session.conn_id, keep_alive_head, sizeof keep_alive_head - 1);
    // Single dots stop at 10209 sent, with 31 left. The final call then sends one more and the
    // remaining 30, which makes 10240.
    if (!final && keep_alive_body - session.keep_alive_sent < keep_alive_reserve) return;
    session.service->send(session.conn_id, ".", 1);
    ++session.keep_alive_sent;
    if (final) {
        const uint32_t rest = keep_alive_body - session.keep_alive_sent;
        if (rest > 0) {
            std::string dots(rest, '.');
            session.service->send(session.conn_id, dots.data(), rest);
            session.keep_alive_sent += rest;
        }
    }
}

void upload_step(http_session& session) {
    if (session.content_length == 0) return;
    // Only this request's bytes count (a pipelined request may follow), in
    // 64 bits; the receive phase never reports 100 or more.
    const uint64_t total = session.header_length + session.content_length;
    const uint64_t have = std::min<uint64_t>(session.buffer.size(), total);
    // Receiving fills about half of the scale: 900 bytes held for a body of 1000 give 90, halved
    // to 45. The head counts in `have` but not in the divisor, so a small body with a long head
    // can pass 50; hence the cap.
    const uint64_t p = std::min<uint64_t>(have * 100 / session.content_length >> 1, 99);
    long_progress_set(session.upload_id, static_cast<int>(p));
    upload_keep_alive(session, false);
    if (session.buffer.size() < total) return;
    if (!save_upload(session)) long_progress_set(session.upload_id, -1);
    upload_keep_alive(session, true);
    // Bytes of a following request stay and move to the front of the buffer.
    session.buffer.erase(0, total);
    session.reset_request();
}

bool save_upload(http_session& session) {
    // Only the head and the form part's own header are read as text; the
    // file's bytes are copied once, into the buffer the writer takes over.
    const uint64_t total = session.header_length + session.content_length;
    // The search skips the request head, and each position found is checked against `total` so
    // that a following request cannot supply parts of this one.
    const size_t field = session.buffer.find(form_field, session.header_length);
    if (field == std::string::npos || field >= total) return false;
    size_t open_quote = session.buffer.find('"', field + sizeof form_field - 1);
    if (open_quote == std::string::npos || open_quote >= total) return false;
    size_t close_quote = session.buffer.find('"', open_quote + 1);
    if (close_quote == std::string::npos || close_quote >= total) return false;
    std::string name = session.buffer.substr(open_quote + 1, close_quote - open_quote - 1);
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) {
            puts("upload refused: control byte in the file name");
            return false;
        }
    printf("filename:%s\n", name.c_str());
    // A client may send a whole path. Cutting at the last backslash and then at the last slash
    // turns "a\b/c.bin" into "b/c.bin" and then "c.bin".
    if (name.find('\\') != std::string::npos) {
        name = name.substr(name.rfind('\\') + 1);
        printf("shortname:%s\n", name.c_str());
    }
    if (name.find('/') != std::string::npos) {
        name = name.substr(name.rfind('/') + 1);
        printf("shortname:%s\n", name.c_str());
    }
    const size_t start = session.buffer.find("\r\n\r\n", field);
    if (start == std::string::npos || start + 4 > total) return false;
    const size_t first = start + 4;
    const size_t mark = session.buffer.find(session.boundary, first);
    // The line end and two dashes before the boundary take four bytes, so first = 600 and mark =
    // 1604 give a size of 1000. A mark nearer than four bytes would make the unsigned size wrap;
    // an empty boundary is found at `first` itself and fails here too.
    if (mark == std::string::npos || mark + session.boundary.size() > total || mark < first + 4) return false;
    const uint64_t size = mark - first - 4;

    std::string m, p;
    request_params params;
    if (!parse_request(session.buffer.substr(0, session.header_length), m, p, params)) return false;
    // The login was decided once, at the head: a Digest nonce may go stale
    // while a large upload arrives.
    std::string target;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(session.buffer.data()) + first;
    if (!upload_target(name, bytes, size, target)) {
        printf("upload %s refused\n", name.c_str());
        return false;
    }
    tuft::shared_buffer file = new_shared_buffer();
    if (size > 0 && !file.assign(bytes, size)) return false;
    hand_over_upload(session.upload_id, target, file);
    return true;
}

/*
 * Keeps one TLS connection to an upload server and sends each segment over it as two PUT requests,
 * playlist first. connect() parses the URL and opens the session, publish() sends and reads both
 * answers in turn, and close() resets the state for a new connection. The connection, window and
 * sequence number are guarded by lock_, which is held across network calls. The status text has
 * its own lock so that it can be read during an upload. After publish() returns -1 the request and
 * response streams may be out of step, so the caller has to close before connecting again.
 */
#include "outputs/hls_publisher.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "core/config_records.h"
#include "core/ignore_sigpipe.h"
#include "net/hls_target_duration.h"
#include "outputs/hls_tls.h"

namespace {

const char* const k_name = "test";
// 16384 bytes is also the largest payload of one TLS record, so a full piece fits in a single
// record.
const size_t k_piece = 16384;
// Bounds what is buffered while the end of a response head has not been found.
const size_t k_head_limit = 65536;
const size_t k_log_limit = 8191;

// The URL's path is copied into the request line, where a space or line break would end the target
// early. The cast keeps bytes above 0x7f from turning negative and matching.
bool has_control_or_space(const char* s) {
    for (; *s; ++s)
        if (static_cast<unsigned char>(*s) <= 0x20 || *s == 0x7f) return true;
    return false;
}

// Value of a header in a response head, case-insensitive name; false when absent.
bool header_value(const std::string& head, const char* name, std::string& value) {
    // The search starts at the first line break, which skips the status line. The length test
    // comes before the colon test, so the index stays inside the line, and the first matching
    // header wins.
    const size_t width = strlen(name);
    size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        size_t start = at + 2, end = head.find("\r\n", start);
        if (end == std::string::npos) end = head.size();
        if (end - start > width && head[start + width] == ':' && strncasecmp(head.c_str() + start, name, width) == 0) {
            value = head.substr(start + width + 1, end - start - width - 1);
            while (!value.empty() && (value[0] == ' ' || value[0] == '\t')) value.erase(0, 1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
            return true;
        }
        at = end;
    }
    return false;
}

std::string clipped(const std::string& s) { return s.size() > k_log_limit ? s.substr(0, k_log_limit) : s; }

}  // namespace

// Works on a bare URL as well as on a whole request: "/in?cid=abc&n=1 HTTP/1.1" becomes
// "/in?cid=***&n=*** HTTP/1.1". Keys stay readable, and a value of any length gives the same three
// stars, so its length does not show either.
std::string mask_query(const std::string& text) {
    size_t q = text.find('?');
    if (q == std::string::npos) return text;
    std::string out = text.substr(0, q + 1);
    bool in_value = false;
    bool masked = false;
    for (size_t i = q + 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '&') {
            in_value = false;
        } else if (c == '=' && !in_value) {
            in_value = true;
            masked = false;
            out += c;
            continue;
        } else if (in_value && (c == ' ' || c == '\r' || c == '\n')) {
            in_value = false;  // end of the target in a request line
        }
        if (in_value) {
            if (!masked) out += "***";
            masked = true;
            continue;
        }
        out += c;
    }
    return out;
}

hls_publisher::~hls_publisher() { close(); }

int hls_publisher::connect(const char* url) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // An open connection is kept and the new URL is ignored.
    if (socket_ > 0 || session_) return 1;
    // TLS writes to a connection the server dropped must fail, not end the process.
    ignore_sigpipe();
    static const char scheme[] = "https://";
    if (!url || strncmp(url, scheme, sizeof scheme - 1) != 0 || has_control_or_space(url)) return -1;
    // For "media:8443/in?cid=7" the host is "media", the port 8443 and the page "/in?cid=7". The
    // query stays part of the page.
    std::string rest = url + sizeof scheme - 1;
    size_t slash = rest.find('/');
    std::string host_part = slash == std::string::npos ? rest : rest.substr(0, slash);
    std::string page = slash == std::string::npos ? std::string() : rest.substr(slash);
    std::string host = host_part;
    long port = 443;
    size_t colon = host_part.find(':');
    if (colon != std::string::npos) {
        host = host_part.substr(0, colon);
        // Text without leading digits reads as 0 and is refused by the range check below.
        port = strtol(host_part.c_str() + colon + 1, nullptr, 10);
    }
    if (host.empty() || port < 1 || port > 65535) return -1;
    host_ = host;
    port_ = static_cast<int>(port);
    page_ = page;
    printf("url=%s\n", mask_query(url).c_str());
    printf("server=%s\n", host_.c_str());
    printf("port=%d\n", port_);
    printf("page=%s\n", mask_query(page_).c_str());

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        printf("create socket error!\n");
        return -1;
    }
    // getaddrinfo: the two uploaders and the push probes resolve at once.
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // IPv4 only, which is what lets the result be copied into a sockaddr_in below.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(host_.c_str(), nullptr, &hints, &found) != 0 || !found) {
        printf("gethostbyname(%s) error!\n", host_.c_str());
        ::close(fd);
        return -2;
    }
    struct sockaddr_in addr;
    memcpy(&addr, found->ai_addr, sizeof addr);
    freeaddrinfo(found);
    // The lookup was made without a service, so the port has to be filled in here.
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    // Set before connecting so that the TLS handshake, which runs on this blocking socket, is
    // bounded too. A later set_timeout_seconds takes effect at the next connect.
    struct timeval tv = {timeout_seconds_, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        printf("connect server error!\n");
        ::close(fd);
        return -3;
    }
    SSL* ssl = hls_tls_connect(fd, host_);
    if (!ssl) {
        printf("ssl_init error!\n");
        ::close(fd);
        return -4;
    }
    // The members take over the socket and session only once everything has succeeded; the failure
    // paths above close the descriptor themselves.
    socket_ = fd;
    session_ = ssl;
    pending_.clear();
    return 0;
}

std::string hls_publisher::playlist() const {
    std::string text = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(media_sequence_) + "\n";
    text += "#EXT-X-TARGETDURATION:" +
            std::to_string(hls_target_duration(config_system().hls_splitter_time, segment_window_)) + "\n";
    // publish() adds the new segment before calling this, so the last name carries
    // media_sequence_. With sequence 5 and three segments the names run 3, 4, 5; for the very
    // first one it is 0 - 1 + 1 = 0.
    int32_t n = static_cast<int32_t>(media_sequence_) - static_cast<int32_t>(segment_window_.size()) + 1;
    for (const auto& s : segment_window_) {
        // Microseconds to whole seconds, rounded down: 3960000 gives 3.
        text += "#EXTINF:" + std::to_string(static_cast<uint32_t>(s.word(4)) / 1000000) + ",\n";
        text += k_name + std::to_string(n++) + ".ts\n";
    }
    return text;
}

// The name goes after the whole page, query included: page "/in?cid=7&file=" requests
// "/in?cid=7&file=/test0.ts". The length must match the body exactly, since the next request
// follows on the same connection.
std::string hls_publisher::request_head(const std::string& name, size_t length, const char* type) const {
    std::string host = host_;
    if (port_ != 443) host += ":" + std::to_string(port_);
    return "PUT " + page_ + "/" + name + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " +
           std::to_string(length) + "\r\nContent-Type: " + type +
           "\r\nAccept: */*\r\nAccept-Encoding: gzip, deflate, br\r\nConnection: keep-alive\r\n"
           "User-Agent: brisklane/KV210/3.08\r\n\r\n";
}

bool hls_publisher::send_all(const char* bytes, size_t length) {
    return hls_tls_write_all(session_, bytes, static_cast<int>(length)) == static_cast<int>(length);
}

// Reads one response, starting with whatever pending_ still holds from the last read. It must be
// called once for each request sent, or later answers are matched to the wrong request.
hls_publisher::response hls_publisher::read_response() {
    response r;
    char buf[8192];
    // One read of up to 8192 bytes added to pending_; false on a time-out, an error or the end of
    // the connection.
    auto fill = [&]() {
        int n = SSL_read(session_, buf, sizeof buf);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<size_t>(n));
        r.any = true;
        return true;
    };
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (pending_.size() > k_head_limit || !fill()) {
            // No complete head before the time-out: no response. A dead
            // connection shows at the next write.
            r.text = pending_;
            r.any = !pending_.empty();
            pending_.clear();
            return r;
        }
    }
    // Only the head is removed; body bytes that arrived with it stay in pending_ for the code
    // below.
    std::string head = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    r.text = head;
    if (head.compare(0, 5, "HTTP/") != 0) return r;  // not an answer of this protocol: no body known
    const std::string code = head.substr(head.find(' ') == std::string::npos ? 0 : head.find(' ') + 1, 3);
    // No body follows these, and waiting for one would last until the time-out.
    if (code == "204" || code == "304" || code[0] == '1') return r;
    std::string length_text, encoding;
    // A transfer encoding overrides the length, so such a body is not counted by it.
    if (header_value(head, "Content-Length", length_text) && !header_value(head, "Transfer-Encoding", encoding)) {
        char* stop = nullptr;
        unsigned long long want = strtoull(length_text.c_str(), &stop, 10);
        // The whole value must be a number; "12abc" falls through to the path without a length.
        if (!length_text.empty() && *stop == 0) {
            // The body is consumed whole, so the next response starts clean.
            std::string body;
            while (want > 0) {
                if (pending_.empty() && !fill()) {
                    r.closes = true;
                    break;
                }
                // With 10 bytes wanted and 25 pending, 10 are taken and 15 stay for the next
                // response.
                size_t take = static_cast<size_t>(std::min<unsigned long long>(want, pending_.size()));
                // Only the start of the body is kept for the log, while the counting goes on to
                // its end.
                if (body.size() < k_log_limit) body.append(pending_, 0, std::min(take, k_log_limit - body.size()));
                pending_.erase(0, take);
                want -= take;
            }
            r.text += body;
            return r;
        }
    }
    // No usable length: the body runs to the end of the connection.
    std::string body;
    while (fill()) {
        if (body.size() < k_log_limit) body.append(pending_, 0, std::min(pending_.size(), k_log_limit - body.size()));
        pending_.clear();
    }
    r.text += body;
    r.closes = true;
    return r;
}

// "HTTP/1.1 200 OK" is stored as "200 OK". A response without a complete status line leaves the
// previous text in place.
void hls_publisher::take_status(const response& r) {
    if (r.text.find("HTTP") == std::string::npos) return;
    size_t space = r.text.find(' '), line_end = r.text.find("\r\n");
    if (space == std::string::npos || line_end == std::string::npos || line_end < space) return;
    std::lock_guard<std::mutex> g(status_lock_);
    status_text_ = r.text.substr(space + 1, line_end - space - 1);
}

int hls_publisher::publish(const tuft::shared_buffer& segment) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (socket_ <= 0 || !session_) return 1;
    // Dropping the oldest first keeps the window at three segments or fewer.
    if (segment_window_.size() >= 3) segment_window_.pop_front();
    segment_window_.push_back(segment);
    auto refused = [this]() {
        std::string s = status_text();
        return s.find("401") != std::string::npos || s.find("404") != std::string::npos;
    };

    const std::string list = playlist();
    const std::string list_request = request_head(std::string(k_name) + ".m3u8", list.size(), "text/plain") + list;
    if (!send_all(list_request.data(), list_request.size())) {
        printf("send list error\n");
        return -1;
    }
    printf("send list:%s", mask_query(list_request).c_str());
    response r = read_response();
    if (r.any) printf("list response:%s\n", clipped(r.text).c_str());
    // A missing answer is not a failure here: after a time-out the segment is still sent.
    if (r.text.find("HTTP") != std::string::npos) {
        take_status(r);
        if (refused()) return -1;
    }
    // The segment needs the same connection, so it cannot follow once that has ended.
    if (r.closes) return -1;

    const std::string head = request_head(k_name + std::to_string(media_sequence_) + ".ts", segment.size(),
                                          "application/octet-stream");
    const size_t total = head.size() + segment.size();
    printf("send ts:%s%d\n", mask_query(head).c_str(), static_cast<int>(total));
    std::string piece;
    piece.reserve(k_piece);
    size_t pos = 0;
    // Head and segment are sent as one run of bytes, with pos counting across both. A 300-byte
    // head and a 40000-byte segment go out as 16384, 16384 and 7532 bytes, the first piece holding
    // the head and 16084 bytes of the segment.
    while (pos < total) {
        piece.clear();
        size_t at = pos;
        while (piece.size() < k_piece && at < total) {
            if (at < head.size()) {
                size_t n = std::min(k_piece - piece.size(), head.size() - at);
                piece.append(head, at, n);
                at += n;
            } else {
                size_t off = at - head.size();
                size_t n = std::min(k_piece - piece.size(), static_cast<size_t>(segment.size()) - off);
                piece.append(reinterpret_cast<const char*>(segment.data()) + off, n);
                at += n;
            }
        }
        if (!send_all(piece.data(), piece.size())) {
            printf("send ts error, alldata=%d, pos=%d\n", static_cast<int>(total), static_cast<int>(pos));
            // No answer can follow a request cut short.
            return -1;
        }
        pos = at;
    }
    r = read_response();
    if (r.any) printf("ts response:%s\n", clipped(r.text).c_str());
    if (r.text.find("HTTP") != std::string::npos) {
        take_status(r);
        if (refused()) return -1;
        const std::string s = status_text();
        // The number moves on only after an accepted upload; otherwise the next segment is sent
        // under the same name.
        if (s.find("200") != std::string::npos || s.find("202") != std::string::npos) ++media_sequence_;
    }
    return r.closes ? -1 : 0;
}

// Waits for a running publish(), since both take lock_. The TLS session ends before the socket
// closes because its closing message still has to go through it. Numbering starts again at 0 with
// the next connection.
void hls_publisher::close() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (socket_ <= 0 || !session_) return;
    hls_tls_shutdown(session_);
    ::close(socket_);
    socket_ = 0;
    {
        std::lock_guard<std::mutex> s(status_lock_);
        status_text_.clear();
    }
    host_.clear();
    port_ = 0;
    media_sequence_ = 0;
    segment_window_.clear();
    pending_.clear();
}

std::string hls_publisher::status_text() const {
    std::lock_guard<std::mutex> g(status_lock_);
    return status_text_;
}

// Unlike status_text(), this can wait for as long as an upload holds lock_.
uint32_t hls_publisher::media_sequence() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return media_sequence_;
}

int hls_publisher::write_all(const void* bytes, int length) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return hls_tls_write_all(session_, bytes, length) == length ? length : -1;
}

// Reads straight from the session, so bytes already held in pending_ are not returned. The end of
// the connection also gives -1.
int hls_publisher::read_some(void* bytes, int length) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!session_) return -1;
    int n = SSL_read(session_, bytes, length);
    return n > 0 ? n : -1;
}

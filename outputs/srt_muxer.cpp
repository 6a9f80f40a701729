/*
 * Sends a stream over SRT either as a listener serving several clients or as a caller pushing to
 * one peer. open picks the mode: the listener starts a thread that accepts connections into
 * clients_, while the caller connects before it returns. send then goes to the clients or to the
 * caller socket, in messages of at most 1316 bytes, and close ends whichever mode is open. Muxers
 * share the SRT library through a count, so it stays up as long as one of them exists.
 */
#include "outputs/srt_muxer.h"

#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <srt/srt.h>

#include <vector>

#include "core/config_records.h"
#include "core/thread_registry.h"
#include "outputs/push_thread.h"

namespace {

constexpr int message_size = 1316;  // seven transport packets
constexpr int accept_join_ms = 2000;
constexpr int log_level_errors = 3;

// Local statics here and below exist by their first use, even if a muxer is constructed during
// static initialisation.
std::mutex& startup_lock() {
    static std::mutex m;
    return m;
}
int& startup_count() {
    static int n = 0;
    return n;
}

// T sets the size handed to the library, so it must be the type the option expects; SRTO_MAXBW,
// for one, needs int64_t.
template <class T>
int set_option(int socket, SRT_SOCKOPT option, T value) {
    return srt_setsockopt(socket, 0, option, &value, sizeof value);
}

}  // namespace

// Only the step from 0 to 1 starts the library and only the step from 1 to 0 cleans it up. With
// two muxers the first destructor takes the count from 2 to 1 and the other keeps working. An
// extra down call at 0 does nothing.
void srt_startup_ref(bool up) {
    std::lock_guard<std::mutex> l(startup_lock());
    if (up) {
        if (startup_count()++ == 0) {
            srt_startup();
            srt_setloglevel(log_level_errors);
        }
    } else if (startup_count() > 0 && --startup_count() == 0) {
        srt_cleanup();
    }
}

// scheme_ok and ok are separate so that open_caller can report a wrong scheme. After the scheme,
// host:9000?streamid=a/b&x=1 gives host "host", port "9000" and stream id "a/b".
srt_caller_url parse_srt_caller_url(const char* url) {
    srt_caller_url u;
    if (!url || !*url) return u;
    std::string rest = url;
    if (rest.compare(0, 6, "srt://") != 0) return u;
    u.scheme_ok = true;
    rest.erase(0, 6);
    const size_t at = rest.find('@');
    if (at != std::string::npos) rest.erase(0, at + 1);
    // The stream id comes out before the cuts at '/' and '?', because it may contain a slash
    // itself. Everything from streamid= onwards is then dropped, later parameters included.
    const size_t sid = rest.find("streamid=");
    if (sid != std::string::npos) {
        const size_t value = sid + 9, end = rest.find('&', value);
        u.stream_id = rest.substr(value, end == std::string::npos ? std::string::npos : end - value);
        rest.erase(sid);
    }
    rest = rest.substr(0, rest.find('/'));
    rest = rest.substr(0, rest.find('?'));
    const size_t colon = rest.find(':');
    // Without a colon there is no port, so this returns before ok is set; no default port is
    // assumed.
    if (colon == std::string::npos) return u;
    u.host = rest.substr(0, colon);
    u.port = rest.substr(colon + 1);
    u.ok = !u.host.empty() && !u.port.empty();
    return u;
}

srt_muxer::srt_muxer() { srt_startup_ref(true); }

srt_muxer::~srt_muxer() {
    // Sockets must be closed while the library is still up, so the reference goes last.
    close();
    srt_startup_ref(false);
}

int srt_muxer::open(bool listen, int stream, const char* url, int port) {
    puts("srt_muxer::open");
    // Stored before opening, because set_pass_phrase picks the stream's key settings by it.
    stream_ = stream;
    return listen ? open_listener(port) : open_caller(url);
}

// The stream is never sent unencrypted while a key is asked for: a phrase
// the library refuses (fewer than 10 characters, or empty, which it takes
// as "no encryption") fails the open.
int srt_muxer::set_pass_phrase(int socket) {
    // The mask keeps the index at 0 or 1.
    auto& sc = config_stream(stream_.load() & 1);
    if (!sc.srt_key_enable) return 0;
    const std::string key = sc.srt_key.get();
    if (key.empty()) {
        printf("srt pass phrase refused: empty\n");
        return -1;
    }
    if (srt_setsockflag(socket, SRTO_PASSPHRASE, key.data(), static_cast<int>(key.size())) != 0 ||
        set_option(socket, SRTO_PBKEYLEN, 16) != 0) {
        printf("srt pass phrase refused: %s\n", srt_getlasterror_str());
        return -1;
    }
    return 0;
}

// Returns 0 or -1. Every failure also notes its time, which reopen_due uses to space out retries.
int srt_muxer::open_listener(int port) {
    auto& sys = config_system();
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(nullptr, service.c_str(), &hints, &found) != 0 || !found) {
        printf("illegal port number or port is busy.\n\n");
        open_failed_ = true;
        failed_at_ = std::chrono::steady_clock::now();
        return -1;
    }
    const int s = srt_create_socket();
    set_option(s, SRTO_TRANSTYPE, SRTT_LIVE);
    set_option(s, SRTO_RCVLATENCY, static_cast<int>(sys.srt_latency));
    set_option(s, SRTO_PEERLATENCY, static_cast<int>(sys.srt_latency));
    set_option(s, SRTO_IPTTL, static_cast<int>(sys.udp_ttl));
    const uint32_t max_bw = sys.srt_max_bandwidth;
    // At 1024 or below the option is not set and the library's default bandwidth limit stays.
    if (max_bw > 1024) {
        printf("SRTO_MAXBW %d\n", static_cast<int>(max_bw));
        set_option(s, SRTO_MAXBW, static_cast<int64_t>(max_bw));
    }
    // Set on the listening socket before it accepts anyone, since accepted connections take the
    // pass phrase from it.
    int r = set_pass_phrase(s);
    if (r == 0) {
        const int sender = 1;
        srt_setsockflag(s, SRTO_SENDER, &sender, sizeof sender);
        if (srt_bind(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
            printf("srt_bind error %s\n", srt_getlasterror_str());
            r = -1;
        }
    }
    freeaddrinfo(found);
    if (r == 0) {
        printf("srt_server is ready at port: %s\n", service.c_str());
        if (srt_listen(s, 10) != 0) {
            printf("srt_listen error%s\n", srt_getlasterror_str());
            r = -1;
        }
    }
    // Bind, listen and pass phrase failures meet here, so the socket is closed in one place.
    if (r != 0) {
        srt_close(s);
        listener_ = 0;
        open_failed_ = true;
        failed_at_ = std::chrono::steady_clock::now();
        return -1;
    }
    open_failed_ = false;
    listener_ = s;
    // Must be true before the thread starts: accept_loop tests it first and would leave at once.
    running_ = true;
    // A thread left from an earlier open is let go rather than waited for.
    if (accept_thread_) accept_thread_->detach();
    // The socket is captured by value, so the loop keeps its own listener whatever listener_
    // becomes.
    accept_thread_ = std::make_shared<push_thread>([this, s] { accept_loop(s); });
    return 0;
}

// Holds back retries for one second after a failed listener open: failed at 10.0 s, it is false at
// 10.9 and true at 11.0. Without a failure it is true at once. open_caller does not record
// failures, so they cause no wait here.
bool srt_muxer::reopen_due(std::chrono::steady_clock::time_point now) const {
    return !open_failed_ || now - failed_at_ >= std::chrono::seconds(1);
}

int srt_muxer::open_caller(const char* url) {
    if (!url || !*url) return -1;
    const srt_caller_url u = parse_srt_caller_url(url);
    if (!u.scheme_ok) {
        printf("srt url(%s) is error\n", url);
        return -1;
    }
    if (!u.ok) return -1;
    // Stream ids often carry a publishing key: not printed.
    printf("srt begin push %s:%s,%s\n", u.host.c_str(), u.port.c_str(), u.stream_id.empty() ? "" : "***");
    const int s = srt_create_socket();
    set_option(s, SRTO_TRANSTYPE, SRTT_LIVE);
    // Shared way out once the socket exists: closes it and leaves no caller for send to use.
    auto fail = [&] {
        srt_close(s);
        caller_ = 0;
        return -1;
    };
    // The stream id and pass phrase take part in the handshake, so both must be set before
    // srt_connect.
    if (!u.stream_id.empty() &&
        srt_setsockopt(s, 0, SRTO_STREAMID, u.stream_id.data(), static_cast<int>(u.stream_id.size())) != 0) {
        printf("srt stream id refused: %s\n", srt_getlasterror_str());
        return fail();
    }
    if (set_pass_phrase(s) != 0) return fail();
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    // SRT runs over UDP, hence a datagram address.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &found) != 0 || !found) {
        printf("incorrect server/peer address. %s:%s\n", u.host.c_str(), u.port.c_str());
        return fail();
    }
    const int c = srt_connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen));
    freeaddrinfo(found);
    if (c == SRT_ERROR) {
        printf("connect: %s\n", srt_getlasterror_str());
        return fail();
    }
    // Published only after the connection stands, so send does not see a half-open socket.
    caller_ = s;
    last_ = 0;
    printf("srt push %s:%s ok\n", u.host.c_str(), u.port.c_str());
    return 0;
}

// Adds each accepted connection to clients_. Any accept error ends the loop, and closing the
// listener is how close() brings that about: clearing running_ alone would not wake a blocked
// srt_accept.
void srt_muxer::accept_loop(int listener) {
    set_thread_name("srt_accept");
    while (running_.load()) {
        sockaddr_storage peer;
        int length = 128;
        const int c = srt_accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
        if (c == SRT_INVALID_SOCK) {
            printf("accept: %s, server:%d\n", srt_getlasterror_str(), listener);
            break;
        }
        // Preset to empty, so a failed lookup prints blanks instead of stray bytes.
        char host[1025] = "", service[32] = "";
        getnameinfo(reinterpret_cast<sockaddr*>(&peer), static_cast<socklen_t>(length), host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
        printf("new connection: %s:%s\n", host, service);
        std::lock_guard<std::recursive_mutex> l(client_lock_);
        clients_.insert(c);
    }
    unregister_thread(false);
}

int srt_muxer::send_messages(int socket, const uint8_t* bytes, int length) {
    const int ttl = static_cast<int>(config_system().udp_ttl);
    for (int done = 0; done < length;) {
        // 3000 bytes go out as 1316, 1316 and 368.
        const int n = std::min(message_size, length - done);
        if (srt_sendmsg(socket, reinterpret_cast<const char*>(bytes + done), n, ttl, 0) == SRT_ERROR) {
            puts("srt_sendmsg failed!");
            last_ = -1;
            return -1;
        }
        done += n;
    }
    return 0;
}

// Returns 0 when the block was handled, also with no client connected, -1 when a send failed and
// -2 when neither mode is open.
int srt_muxer::send(const uint8_t* bytes, int length) {
    if (listener_.load() && running_.load()) {
        // Works on a copy, so the lock is not held while sending and dead clients can be erased
        // from the set during the walk.
        std::vector<int> clients;
        {
            std::lock_guard<std::recursive_mutex> l(client_lock_);
            clients.assign(clients_.begin(), clients_.end());
        }
        for (int c : clients) {
            switch (srt_getsockstate(c)) {
                case SRTS_CONNECTED:
                    if (send_messages(c, bytes, length) != 0) return -1;
                    break;
                case SRTS_BROKEN:
                case SRTS_CLOSED:
                case SRTS_NONEXIST: {
                    // A client that has gone is found here, on the next block, and leaves the set;
                    // nothing else removes it before close().
                    srt_close(c);
                    std::lock_guard<std::recursive_mutex> l(client_lock_);
                    clients_.erase(c);
                    break;
                }
                // A socket in another state, such as still connecting, just misses this block and
                // stays in the set.
                default: break;
            }
        }
        return 0;
    }
    // The caller socket is used only when no listener is open.
    if (!listener_.load() && caller_.load()) return send_messages(caller_.load(), bytes, length);
    return -2;
}

size_t srt_muxer::client_count() {
    std::lock_guard<std::recursive_mutex> l(client_lock_);
    return clients_.size();
}

void srt_muxer::close() {
    // The exchange hands the socket to one call only, so a second close() finds 0 and skips this
    // part.
    if (const int l = listener_.exchange(0)) {
        // Closing the listener makes the blocked srt_accept return, which lets the join below
        // succeed.
        srt_close(l);
        running_ = false;
        // Waits at most two seconds, then lets the thread go so that closing cannot hang on it.
        if (accept_thread_ && accept_thread_->joinable() && !accept_thread_->join_for(accept_join_ms)) {
            printf("srt(%d) thread is running\n", stream_.load());
            accept_thread_->detach();
        }
        // Copied after the join, so a connection accepted at the last moment is closed too.
        std::vector<int> clients;
        {
            std::lock_guard<std::recursive_mutex> g(client_lock_);
            clients.assign(clients_.begin(), clients_.end());
        }
        for (int c : clients) {
            srt_close(c);
            std::lock_guard<std::recursive_mutex> g(client_lock_);
            clients_.erase(c);
        }
        running_ = false;
    }
    if (const int c = caller_.exchange(0)) {
        srt_close(c);
        last_ = -1;
    }
}

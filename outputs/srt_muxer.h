// SRT listener or caller sending one stream's transport-stream bytes: the
// listener serves every client that connects (its "srt_accept" thread adds
// them), the caller pushes to one server.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class push_thread;

// The parts of a caller URL "srt://[user@]host:port[/...][?...streamid=id[&...]]".
struct srt_caller_url {
    bool scheme_ok = false;  // begins with "srt://"
    bool ok = false;         // host and port found
    std::string host, port, stream_id;
};
srt_caller_url parse_srt_caller_url(const char* url);

class srt_muxer {
public:
    srt_muxer();
    ~srt_muxer();
    srt_muxer(const srt_muxer&) = delete;
    srt_muxer& operator=(const srt_muxer&) = delete;

    // Listener on `port` (listen set) or caller to `url`; 0 or -1.
    int open(bool listen, int stream, const char* url, int port);
    // 0, -1 (a send failed) or -2 (nothing to send to).
    int send(const uint8_t* bytes, int length);
    // 1316-byte messages to one socket; 0 or -1.
    int send_messages(int socket, const uint8_t* bytes, int length);
    void close();
    // 0 connected, -1 not connected or a send failed (the caller's status).
    int last_error() const { return last_.load(); }
    // After a failed send: true when the listener may be opened again now.
    // An open listener whose send failed reopens at once; one whose open
    // failed at most once a second.
    bool reopen_due(std::chrono::steady_clock::time_point now) const;

    // Accepted clients (tests and status).
    size_t client_count();
    bool listening() const { return listener_.load() != 0; }

private:
    int open_listener(int port);
    int open_caller(const char* url);
    void accept_loop(int listener);
    int set_pass_phrase(int socket);

    std::atomic<int> stream_{-1};
    std::atomic<int> listener_{0};
    std::shared_ptr<push_thread> accept_thread_;
    std::atomic<bool> running_{false};
    std::set<int> clients_;
    std::recursive_mutex client_lock_;
    std::atomic<int> caller_{0};
    std::atomic<int> last_{-1};
    bool open_failed_ = false;
    std::chrono::steady_clock::time_point failed_at_{};
};

// Raises (up) or lowers the process-wide count of SRT users; the library is
// started with the first and cleaned up after the last.
void srt_startup_ref(bool up);

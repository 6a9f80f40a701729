// The capture worker of one stream: repeats capture runs (capture node ->
// encoder channel) until stopped; a run that ends after capturing asks for a
// pipeline restart, a run whose set-up failed is tried again alone, after a
// growing wait, so the other stream keeps running.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "media/setup_backoff.h"

enum class capture_result {
    ended,         // the run captured and then stopped: restart the pipeline
    disabled,      // the stream is off: idle until stopped
    setup_failed,  // capture node or encoder channel not set up: try again later
};

using capture_function = std::function<capture_result(int stream, const std::atomic<bool>& running)>;

// One capture run of `stream` while `running` reads true.
capture_result run_capture(int stream, const std::atomic<bool>& running);

// The worker's sense of time: the clock that measures a capture run, and the
// wait between two runs (it returns early once `running` clears). Empty
// members: the steady clock, and a wait that stop() ends.
struct worker_clock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::seconds wait, const std::atomic<bool>& running)> pause;
};

class xilinx_encode_thread {
public:
    // `backoff` carries a stream's set-up failures from one pipeline pass to
    // the next (run_encode_pipeline keeps one per stream).
    explicit xilinx_encode_thread(int stream, capture_function capture = run_capture,
                                  std::chrono::milliseconds join_limit = std::chrono::seconds(5),
                                  std::shared_ptr<setup_backoff> backoff = std::make_shared<setup_backoff>(),
                                  worker_clock clock = {});
    ~xilinx_encode_thread();
    xilinx_encode_thread(const xilinx_encode_thread&) = delete;
    xilinx_encode_thread& operator=(const xilinx_encode_thread&) = delete;

    // true: sets the run flag and starts a new thread; false: stop().
    void start(bool on);
    // Clears the run flag and joins the thread within the join limit; a
    // thread that has not ended by then is reported and left to finish on
    // its own (it holds what it uses, and asks for no restart any more).
    void stop();

    int stream() const { return stream_; }
    bool started() const { return thread_ != nullptr; }

private:
    struct state {
        std::atomic<bool> running{false};
        std::mutex lock;
        std::condition_variable changed;
        bool ended = false;
        bool abandoned = false;
        int stream = 0;
        capture_function capture;
        std::shared_ptr<setup_backoff> backoff;
        worker_clock clock;
    };
    static void retry_later(state& s, std::unique_lock<std::mutex>& held);
    // Waits `wait` (with the lock released) or until the run flag clears.
    static void pause(state& s, std::unique_lock<std::mutex>& held, std::chrono::seconds wait);
    static void loop(std::shared_ptr<state> s);

    int stream_;
    capture_function capture_;
    std::chrono::milliseconds join_limit_;
    std::shared_ptr<setup_backoff> backoff_;
    worker_clock clock_;
    std::shared_ptr<state> state_;
    std::shared_ptr<std::thread> thread_;
};

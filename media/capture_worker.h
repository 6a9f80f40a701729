// The capture worker of one stream: repeats capture runs (capture node ->
// encoder channel) until stopped; a run that ends after capturing asks for a
// pipeline restart.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

enum class capture_result {
    ended,        // the run captured and then stopped: restart the pipeline
    not_started,  // stream off, or its set-up failed: idle until stopped
};

using capture_function = std::function<capture_result(int stream, const std::atomic<bool>& running)>;

// One capture run of `stream` while `running` reads true.
capture_result run_capture(int stream, const std::atomic<bool>& running);

class xilinx_encode_thread {
public:
    explicit xilinx_encode_thread(int stream, capture_function capture = run_capture,
                                  std::chrono::milliseconds join_limit = std::chrono::seconds(5));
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
    };
    static void loop(std::shared_ptr<state> s);

    int stream_;
    capture_function capture_;
    std::chrono::milliseconds join_limit_;
    std::shared_ptr<state> state_;
    std::shared_ptr<std::thread> thread_;
};

// The RTMP push and HLS upload threads of a stream, with their probe,
// pauses, output 2 and uploader replaced where a test needs it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "outputs/muxer_manager.h"
#include "outputs/push_probe.h"
#include "outputs/push_seams.h"
#include "unit/outputs/loopback_sockets.h"
#include "unit/outputs/output_test_env.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Polls a condition the threads make true; the limit only guards a hang.
template <class F>
bool eventually(F f, int seconds = 20) {
    const auto end = clock_type::now() + std::chrono::seconds(seconds);
    while (clock_type::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

// A one-shot gate the test opens.
struct latch {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        { std::lock_guard<std::mutex> l(m); open = true; }
        cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return open; });
    }
};

class push_threads_test : public output_test {
protected:
    push_threads_test() {
        config_stream(0).rtmp_publish_enable = 1;
        config_stream(0).rtmp_publish_uri.assign("rtmp://127.0.0.1:1/live/0");
    }
    ~push_threads_test() override {
        stop_all_muxers();
        muxer_manager::seams() = push_seams();
    }
    // Stops stream 0; the time it took.
    clock_type::duration timed_stop() {
        const auto t = clock_type::now();
        m.stop(0, 0);
        return clock_type::now() - t;
    }
    static tuft::shared_buffer entry(int key, int64_t pts) {
        tuft::shared_buffer b;
        const uint8_t bytes[] = {0, 0, 0, 1, 0x65};
        b.assign(bytes, sizeof bytes);
        b.key = key;
        b.pts = pts;
        return b;
    }
    muxer_manager& m = muxer_manager::instance();
    push_seams& seams = muxer_manager::seams();
};

// Server down: probes at 0.8, 10.8 and 20.8 s of the thread's time, the
// status stays -1 and the queue stops at 500 frames.
TEST_F(push_threads_test, unreachable_server_is_probed_every_ten_seconds) {
    std::mutex lock;
    std::vector<int> probes;
    int virtual_ms = 0;
    seams.pause = [&](int s, int ms) {
        {
            std::lock_guard<std::mutex> l(lock);
            virtual_ms += ms;
            if (virtual_ms <= 25000) return false;
        }
        return m.wait_stop(s, 60000);  // the rest of the pass
    };
    seams.probe = [&](int, const std::string& url) {
        std::lock_guard<std::mutex> l(lock);
        probes.push_back(virtual_ms);
        EXPECT_EQ(url, "rtmp://127.0.0.1:1/live/0");
        return false;
    };
    m.start(0, 0);
    const auto& h = test_video(96)[0];
    for (int i = 0; i < 510; ++i) m.push_video(0, 96, h.bytes.data(), int(h.bytes.size()), 0, test_base_us + i);
    EXPECT_EQ(m.rtmp_queue(0).size(), 500u);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> l(lock);
        return probes.size() == 3;
    }));
    EXPECT_EQ(muxer_manager::rtmp_status(0), -1);
    testing::internal::CaptureStdout();
    EXPECT_LT(timed_stop(), std::chrono::seconds(4));  // join limit 5 s
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("is running"), std::string::npos);
    EXPECT_EQ(probes, (std::vector<int>{800, 10800, 20800}));
}

// Once reachable, entries go out oldest first; a failed write empties the
// queue and shows in the status.
TEST_F(push_threads_test, failed_write_empties_the_queue) {
    latch reachable;
    std::mutex lock;
    std::vector<int64_t> written;
    seams.pause = [&](int s, int) { return !m.running(s); };
    seams.probe = [&](int, const std::string&) {
        reachable.wait();
        return true;
    };
    seams.rtmp_write = [&](int, const tuft::shared_buffer& e) {
        std::lock_guard<std::mutex> l(lock);
        written.push_back(e.pts);
        return e.pts == 3 ? -5 : 0;
    };
    m.start(0, 0);
    for (int i = 0; i < 10; ++i) m.rtmp_queue(0).push(entry(0, i), 500);
    reachable.release();
    EXPECT_TRUE(eventually([&] { return m.rtmp_queue(0).size() == 0 && muxer_manager::rtmp_status(0) == -5; }));
    {
        std::lock_guard<std::mutex> l(lock);
        EXPECT_EQ(written, (std::vector<int64_t>{0, 1, 2, 3}));
    }
    m.rtmp_queue(0).push(entry(1, 20), 500);
    EXPECT_TRUE(eventually([&] { return muxer_manager::rtmp_status(0) == 0; }));
    EXPECT_LT(timed_stop(), std::chrono::seconds(4));
}

// The status follows audio writes for an audio-only output and video
// writes otherwise.
TEST_F(push_threads_test, status_follows_the_outputs_kind) {
    for (int audio_only : {0, 1}) {
        SCOPED_TRACE(audio_only);
        config_system().audio_only = static_cast<uint32_t>(audio_only);
        seams.pause = [&](int s, int) { return !m.running(s); };
        seams.probe = [](int, const std::string&) { return true; };
        std::atomic<int> writes{0};
        seams.rtmp_write = [&](int, const tuft::shared_buffer&) {
            ++writes;
            return 0;
        };
        m.start(0, 0);
        const int other = audio_only ? 0 : 3, own = audio_only ? 3 : 0;
        m.rtmp_queue(0).push(entry(other, 1), 500);
        EXPECT_TRUE(eventually([&] { return writes == 1; }));
        EXPECT_EQ(muxer_manager::rtmp_status(0), -1);
        m.rtmp_queue(0).push(entry(own, 2), 500);
        EXPECT_TRUE(eventually([&] { return muxer_manager::rtmp_status(0) == 0; }));
        m.stop(0, 0);
    }
    config_system().audio_only = 0;
}

// A stop ends the thread at once in either phase: while it waits for the
// next probe, while a probe hangs on a server that never answers, and while
// it waits for frames. Each stop is far inside the 5-s join limit and the
// 10-s probe period (margin: 4 s).
TEST_F(push_threads_test, stop_ends_the_thread_in_every_phase) {
    loopback_listener hole(0);
    ASSERT_TRUE(hole.fill_accept_queue());
    config_stream(0).rtmp_publish_uri.assign("rtmp://127.0.0.1:" + std::to_string(hole.port()) + "/live/0");
    latch probing;
    seams.probe = [&](int s, const std::string& url) {
        probing.release();
        push_probe_context c = push_probe_context_now(nullptr);
        c.uptime = 25;
        c.limit_ms = 60000;  // only the stop can end it
        std::atomic<bool> flag{true};
        c.running = &flag;
        std::thread watch([&] {
            m.wait_stop(s, 60000);
            flag = false;
        });
        const bool r = probe_push_url(url.c_str(), c);
        watch.join();
        return r;
    };
    m.start(0, 0);
    probing.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    testing::internal::CaptureStdout();
    EXPECT_LT(timed_stop(), std::chrono::seconds(4));

    seams.probe = nullptr;  // the real probe of a refusing port, after 0.8 s
    config_stream(0).rtmp_publish_uri.assign("rtmp://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/x");
    m.start(0, 0);
    EXPECT_LT(timed_stop(), std::chrono::seconds(4));

    seams.probe = [](int, const std::string&) { return true; };
    m.start(0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_LT(timed_stop(), std::chrono::seconds(4));
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("is running"), std::string::npos);
}

class hls_thread_test : public push_threads_test {
protected:
    hls_thread_test() {
        config_stream(0).rtmp_publish_enable = 0;
        config_stream(0).hls_publish_enable = 1;
        config_stream(0).hls_publish_uri.assign("https://upload.invalid/hls?file=");
    }
    static tuft::shared_buffer segment(int64_t number) {
        tuft::shared_buffer b;
        b.pts = number;
        return b;
    }
};

// Connect is retried once a second until it succeeds; a failed upload is
// closed and not retried; the next segment connects again.
TEST_F(hls_thread_test, retries_connect_and_drops_a_failed_segment) {
    std::mutex lock;
    std::vector<std::string> calls;
    int connect_failures = 3;
    auto log = [&](const std::string& c) {
        std::lock_guard<std::mutex> l(lock);
        calls.push_back(c);
    };
    seams.pause = [&](int s, int ms) {
        log("pause " + std::to_string(ms));
        return !m.running(s);
    };
    seams.hls_connect = [&](int, const std::string& url) {
        log("connect " + url);
        std::lock_guard<std::mutex> l(lock);
        return connect_failures-- > 0 ? -1 : 0;
    };
    seams.hls_publish = [&](int, const tuft::shared_buffer& seg) {
        log("publish " + std::to_string(seg.pts));
        return seg.pts == 2 ? -1 : 0;
    };
    seams.hls_close = [&](int) { log("close"); };
    m.start(0, 0);
    for (int i = 1; i <= 3; ++i) m.queue_hls_segment(0, segment(i));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> l(lock);
        return !calls.empty() && calls.back() == "publish 3";
    }));
    m.stop(0, 0);
    const std::string c = "connect https://upload.invalid/hls?file=";
    EXPECT_EQ(calls, (std::vector<std::string>{c, "pause 1000", c, "pause 1000", c, "pause 1000", c, "publish 1", c,
                                               "publish 2", "close", c, "publish 3"}));
}

// While the server cannot be reached, a stop ends the connect loop within
// its one-second pause (join limit 15 s; margin 3 s).
TEST_F(hls_thread_test, stop_ends_the_connect_loop) {
    std::atomic<int> connects{0};
    seams.hls_connect = [&](int, const std::string&) {
        ++connects;
        return -1;
    };
    m.start(0, 0);
    m.queue_hls_segment(0, segment(1));
    EXPECT_TRUE(eventually([&] { return connects >= 2; }));
    testing::internal::CaptureStdout();
    EXPECT_LT(timed_stop(), std::chrono::seconds(4));
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("is running"), std::string::npos);
}

}  // namespace

#include "media/capture_worker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "core/config_records.h"
#include "core/pipeline.h"
#include "media/encode_pipeline.h"

namespace {

// A latch the fake capture runs wait on.
struct gate {
    void open() {
        std::lock_guard<std::mutex> g(m);
        opened = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return opened; });
    }
    std::mutex m;
    std::condition_variable cv;
    bool opened = false;
};

struct CaptureWorkerTest : ::testing::Test {
    CaptureWorkerTest() { pipeline_running().store(true); }
    ~CaptureWorkerTest() override { pipeline_running().store(false); }
};

// Waits until the running flag clears.
void wait_cleared(const std::atomic<bool>& running) {
    while (running.load()) std::this_thread::yield();
}

// One scripted capture run: what it gives back after running so long.
struct scripted_run {
    capture_result result;
    int seconds;
};

struct script_outcome {
    // Every wait of the worker, in seconds, with " restart" when the pipeline
    // restart was asked for just before it.
    std::vector<std::string> waits;
    std::string printed;
};

// Runs one worker of stream 0 through `runs` on a clock of its own: a run
// moves the clock by its seconds, a wait by its length, so no test waits.
script_outcome run_script(const std::vector<scripted_run>& runs, std::shared_ptr<setup_backoff> backoff) {
    auto seconds = std::make_shared<std::atomic<int64_t>>(0);
    std::mutex m;
    script_outcome outcome;
    worker_clock clock;
    clock.now = [seconds] { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds->load())); };
    clock.pause = [&](std::chrono::seconds wait, const std::atomic<bool>&) {
        std::lock_guard<std::mutex> g(m);
        outcome.waits.push_back(std::to_string(wait.count()) + (pipeline_running().load() ? "" : " restart"));
        pipeline_running().store(true);
        *seconds += wait.count();
    };
    size_t next = 0;  // only the worker's thread touches it
    gate done;
    xilinx_encode_thread worker(
        0,
        [&](int, const std::atomic<bool>& running) {
            if (next == runs.size()) {
                done.open();
                wait_cleared(running);
                return capture_result::disabled;
            }
            const scripted_run& r = runs[next++];
            *seconds += r.seconds;
            return r.result;
        },
        std::chrono::seconds(5), std::move(backoff), clock);
    testing::internal::CaptureStdout();
    worker.start(true);
    done.wait();
    worker.stop();
    outcome.printed = testing::internal::GetCapturedStdout();
    return outcome;
}

}  // namespace

TEST_F(CaptureWorkerTest, FailedSetUpIsRetriedAloneAfterGrowingWaits) {
    const scripted_run failed{capture_result::setup_failed, 0};
    const scripted_run good_minute{capture_result::ended, 60};
    const scripted_run short_run{capture_result::ended, 59};
    struct {
        const char* what;
        std::vector<scripted_run> runs;
        std::vector<std::string> waits;
    } cases[] = {
        {"doubling up to 30 s", {failed, failed, failed, failed, failed, failed, failed},
         {"1", "2", "4", "8", "16", "30", "30"}},
        {"a run of a full minute starts over",
         {failed, failed, failed, good_minute, failed, failed},
         {"1", "2", "4", "1 restart", "1", "2"}},
        {"a shorter run goes on where it was", {failed, failed, failed, short_run, failed},
         {"1", "2", "4", "1 restart", "8"}},
    };
    for (const auto& c : cases) {
        script_outcome o = run_script(c.runs, std::make_shared<setup_backoff>());
        // No restart before any retry: the other stream's run goes on.
        EXPECT_EQ(o.waits, c.waits) << c.what;
    }

    // One line per failed attempt.
    script_outcome o = run_script({failed, failed, failed}, std::make_shared<setup_backoff>());
    EXPECT_EQ(o.printed,
              "stream 0: set-up failed (attempt 1), next attempt in 1 s\n"
              "stream 0: set-up failed (attempt 2), next attempt in 2 s\n"
              "stream 0: set-up failed (attempt 3), next attempt in 4 s\n");

    // The next pass's worker tries at once and goes on from where the
    // stream was.
    auto backoff = std::make_shared<setup_backoff>();
    EXPECT_EQ(run_script({failed, failed}, backoff).waits, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(run_script({failed}, backoff).waits, std::vector<std::string>{"4"});
}

TEST_F(CaptureWorkerTest, StopEndsTheWaitBeforeARetry) {
    auto backoff = std::make_shared<setup_backoff>();
    for (int i = 0; i < 5; ++i) backoff->failed();  // the next wait is 30 s
    std::atomic<int> calls{0};
    gate failed;
    xilinx_encode_thread worker(
        1,
        [&](int, const std::atomic<bool>&) {
            ++calls;
            failed.open();
            return capture_result::setup_failed;
        },
        std::chrono::seconds(5), backoff);
    testing::internal::CaptureStdout();
    worker.start(true);
    failed.wait();
    worker.stop();
    std::string out = testing::internal::GetCapturedStdout();
    // Joined within its 5 s although the wait was 30 s: stop() ended it.
    EXPECT_EQ(out.find("v4l2_device_thread is running"), std::string::npos) << out;
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(pipeline_running().load());
}

TEST_F(CaptureWorkerTest, RunThatEndedAsksForARestart) {
    std::atomic<int> calls{0};
    xilinx_encode_thread worker(1, [&](int stream, const std::atomic<bool>& running) {
        EXPECT_EQ(stream, 1);
        // The first run ends by itself (signal lost); a later one is stopped.
        if (++calls > 1) wait_cleared(running);
        return capture_result::ended;
    });
    worker.start(true);
    wait_cleared(pipeline_running());
    worker.stop();
    EXPECT_GE(calls.load(), 1);
    EXPECT_LE(calls.load(), 2);
    EXPECT_FALSE(worker.started());
}

TEST_F(CaptureWorkerTest, StreamThatIsOffIdlesWithoutRestart) {
    std::atomic<int> calls{0};
    gate returned;
    xilinx_encode_thread worker(0, [&](int, const std::atomic<bool>&) {
        ++calls;
        returned.open();
        return capture_result::disabled;
    });
    worker.start(true);
    returned.wait();
    worker.stop();  // joined: whatever the worker did is done
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(pipeline_running().load());
}

TEST_F(CaptureWorkerTest, RestartingAWorkerReplacesItsThread) {
    std::atomic<int> calls{0};
    xilinx_encode_thread worker(0, [&](int, const std::atomic<bool>& running) {
        ++calls;
        wait_cleared(running);
        return capture_result::disabled;
    });
    worker.start(true);
    worker.start(true);  // the first thread is stopped and joined first
    worker.start(false);
    EXPECT_FALSE(worker.started());
    EXPECT_LE(calls.load(), 2);
}

TEST_F(CaptureWorkerTest, WorkerThatOutlivesItsJoinIsLeftAloneAndAsksNothing) {
    // Everything the stuck worker touches lives on the heap with it; the last
    // copy of the capture function tells when the thread is done with it.
    struct token {
        explicit token(std::shared_ptr<std::atomic<bool>> f) : finished(std::move(f)) {}
        ~token() { finished->store(true, std::memory_order_release); }
        std::shared_ptr<std::atomic<bool>> finished;
    };
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<gate>();
    auto entered = std::make_shared<std::atomic<bool>>(false);
    {
        auto held = std::make_shared<token>(finished);
        xilinx_encode_thread worker(
            0,
            [release, entered, held](int, const std::atomic<bool>&) {
                entered->store(true);
                release->wait();  // a capture run stuck in the driver
                return capture_result::ended;
            },
            std::chrono::milliseconds(20));
        held.reset();
        worker.start(true);
        while (!entered->load()) std::this_thread::yield();
        testing::internal::CaptureStdout();
        worker.stop();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "v4l2_device_thread is running\n");
        EXPECT_FALSE(worker.started());
    }
    // The worker object is gone; the thread finishes on what it holds.
    release->open();
    while (!finished->load(std::memory_order_acquire)) std::this_thread::yield();
    // It belonged to a finished pass: the current one is not restarted.
    EXPECT_TRUE(pipeline_running().load());
}

TEST(PhysicalInputIndex, StreamsSwapOnlyForSdiMainAndHdmiSub) {
    stream_config& s0 = config_stream(0);
    stream_config& s1 = config_stream(1);
    uint32_t saved0 = s0.venc_input, saved1 = s1.venc_input;
    struct {
        uint32_t in0, in1;
        int node0, node1;
    } cases[] = {{0, 0, 0, 1}, {1, 1, 0, 1}, {0, 1, 0, 1}, {1, 0, 1, 0}};
    for (const auto& c : cases) {
        s0.venc_input = c.in0;
        s1.venc_input = c.in1;
        EXPECT_EQ(physical_input_index(0), c.node0);
        EXPECT_EQ(physical_input_index(1), c.node1);
        EXPECT_EQ(physical_input_index(2), 2);
    }
    s0.venc_input = saved0;
    s1.venc_input = saved1;
}

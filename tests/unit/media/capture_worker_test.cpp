#include "media/capture_worker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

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

}  // namespace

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

TEST_F(CaptureWorkerTest, StreamThatCannotStartIdlesWithoutRestart) {
    std::atomic<int> calls{0};
    gate returned;
    xilinx_encode_thread worker(0, [&](int, const std::atomic<bool>&) {
        ++calls;
        returned.open();
        return capture_result::not_started;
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
        return capture_result::not_started;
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

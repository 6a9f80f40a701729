#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime_stats.h"
#include "core/thread_registry.h"

namespace {

std::atomic<int64_t> fake_clock{0};
int64_t read_fake_clock() { return fake_clock.load(); }

class RuntimeStats : public ::testing::Test {
protected:
    void SetUp() override {
        fake_clock = 0;
        set_stats_clock(read_fake_clock);
        stats_reset();
    }
    void TearDown() override {
        stats_reset();
        set_stats_clock(nullptr);
    }
    // Gives the stream a steady 59.94 rate: fps100 5994, frame_us 16683.
    static void steady_5994(int stream) {
        stats_frame_interval(stream, 59.94);
        stats_frame_interval(stream, 59.94);
    }
};

}  // namespace

TEST_F(RuntimeStats, FrameRateMeasurementsSetRateDurationAndStability) {
    struct {
        double fps;
        uint32_t fps100, frame_us;
        int32_t jitter;
    } steps[] = {
        {59.94, 5994, 0, 0},       // first measurement: rate only
        {59.94, 5994, 16683, 0},   // second: the frame duration
        {50.0, 5000, 20000, 3317}, // rate change: jitter is the change of duration
        {50.0, 5000, 20000, 0},    // steady again
        {50.005, 5000, 19998, 0},  // within 0.01 frames per second: stable
        {25.0, 2500, 40000, 20002},
        {0.05, 0, 0, 0},           // run ended: all cleared
        {30.0, 3000, 0, 0},        // starts over
    };
    for (const auto& s : steps) {
        stats_frame_interval(1, s.fps);
        const pts_smoother& r = stats().rate[1];
        SCOPED_TRACE(s.fps);
        EXPECT_EQ(r.fps100.load(), s.fps100);
        EXPECT_EQ(r.frame_us.load(), s.frame_us);
        EXPECT_EQ(r.jitter.load(), s.jitter);
        uint32_t fps100 = 99;
        int stable = 99;
        EXPECT_EQ(stats_pts_status(1, fps100, stable), s.jitter == 0 ? 1 : 0);
        EXPECT_EQ(fps100, s.fps100);
        EXPECT_EQ(stable, s.jitter == 0 ? 1 : 0);
    }
    // The other stream was not touched.
    EXPECT_EQ(stats().rate[0].fps100.load(), 0u);
}

TEST_F(RuntimeStats, SmootherSpacesPicturesByFrameDurationAndRealignsOnJumps) {
    struct {
        int measurements;  // 0 none, 2 steady 59.94, 3 steady then 50.0 (jitter)
        int64_t step;      // clock advance past the last timestamp handed out
        int64_t expected;  // step taken; -1: a jump, the clock's value is used
    } cases[] = {
        {0, 1000, 5000},           // no rate yet: 5 ms ... 100 ms
        {0, 1000000, 100000},
        {0, 40000, 40000},
        {0, -300000, 5000},
        {2, 16600, 16633},         // frame_us 16683 +- 50
        {2, 16800, 16733},
        {2, 16700, 16700},
        {2, -16000, 16633},
        {2, 166829, 16733},        // 9 frames: still smoothed
        {2, 166830, -1},           // 10 frames: a jump
        {2, 200000, -1},
        {2, -200000, -1},
        {3, 15000, 18000},         // after a rate change: 20000 +- 2000
        {3, 25000, 22000},
        {3, 399999, 22000},        // 19 frames
        {3, 400000, -1},           // 20 frames
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.measurements) + " " + std::to_string(c.step));
        stats_reset();
        if (c.measurements >= 2) steady_5994(0);
        if (c.measurements == 3) stats_frame_interval(0, 50.0);
        fake_clock = 1000000;
        ASSERT_EQ(smooth_video_pts(0), 1000000);  // the first picture takes the clock
        fake_clock = 1000000 + c.step;
        testing::internal::CaptureStderr();
        int64_t pts = smooth_video_pts(0);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.expected < 0) {
            EXPECT_EQ(pts, fake_clock.load());
            EXPECT_EQ(err, "error jump chn0 pts_diff:" + std::to_string(c.step) +
                               " fps_diff:" + std::to_string(stats().rate[0].jitter.load()) + ".\n");
        } else {
            EXPECT_EQ(pts, 1000000 + c.expected);
            EXPECT_EQ(err, "");
        }
    }
}

TEST_F(RuntimeStats, SmoothedTimestampsAccumulateAndRestartAfterRunEnds) {
    steady_5994(1);
    fake_clock = 5000000;
    EXPECT_EQ(smooth_video_pts(1), 5000000);
    // Pictures arriving every 16600 us are spaced 16633 apart: the lead grows.
    int64_t pts = 0;
    for (int i = 1; i <= 5; ++i) {
        fake_clock = 5000000 + i * 16600;
        pts = smooth_video_pts(1);
    }
    EXPECT_EQ(pts, 5000000 + 5 * 16633);
    // Two far-apart pictures: the jump message names the stream.
    fake_clock = 9000000;
    testing::internal::CaptureStderr();
    EXPECT_EQ(smooth_video_pts(1), 9000000);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error jump chn1 "), std::string::npos);
    // A run that ends clears the rate: the next picture takes the clock again.
    stats_frame_interval(1, 0);
    fake_clock = 9000001;
    EXPECT_EQ(smooth_video_pts(1), 9000001);
    // After a reset the channel number is kept.
    stats_reset();
    EXPECT_EQ(stats().rate[1].channel.load(), 1);
}

TEST_F(RuntimeStats, BitRateWindowClosesAfterThreeSecondsAndFallsToZeroWhenIdle) {
    struct {
        int64_t pts;
        uint32_t bytes;
        uint32_t rate;  // stats_video_bitrate after the frame (clock at the pts)
    } frames[] = {
        {40000, 3000, 0},
        {3000000, 3000, 0},      // exactly 3 s: the window stays open
        {3000001, 3000, 3000},   // 9000 bytes over 3 whole seconds
        {0, 99999, 3000},        // no timestamp: not counted in a window
        {5000000, 1500, 3000},
        {7500001, 3000, 1125},   // 4500 bytes over 4 whole seconds
    };
    for (const auto& f : frames) {
        SCOPED_TRACE(f.pts);
        if (f.pts) fake_clock = f.pts;
        stats_video_frame(0, f.pts, f.bytes);
        EXPECT_EQ(stats_video_bitrate(0), f.rate);
    }
    EXPECT_EQ(stats_video_frames(0), 6u);
    EXPECT_EQ(stats_video_pts(0), 7500001);
    EXPECT_EQ(stats_video_bitrate(1), 0u);
    fake_clock = 7500001 + 5000000;
    EXPECT_EQ(stats_video_bitrate(0), 1125u);
    fake_clock = 7500001 + 5000001;
    EXPECT_EQ(stats_video_bitrate(0), 0u);
}

TEST_F(RuntimeStats, AudioCountsPerSourceAndResetClearsEverything) {
    EXPECT_EQ(stats_audio_frame(2, 100), 1u);
    EXPECT_EQ(stats_audio_frame(2, 200), 2u);
    EXPECT_EQ(stats_audio_frame(4, 300), 1u);
    EXPECT_EQ(stats_audio_frame_count(2), 2u);
    EXPECT_EQ(stats_audio_frame_count(0), 0u);
    EXPECT_EQ(stats_audio_pts(2), 200);
    EXPECT_EQ(stats_audio_pts(4), 300);
    steady_5994(0);
    stats_video_frame(1, 4000000, 10);
    stats_reset();
    for (int s = 0; s < stats_audio_sources; ++s) {
        EXPECT_EQ(stats_audio_frame_count(s), 0u);
        EXPECT_EQ(stats_audio_pts(s), 0);
    }
    const runtime_stats& r = stats();
    for (int s = 0; s < stats_video_streams; ++s) {
        EXPECT_EQ(stats_video_frames(s), 0u);
        EXPECT_EQ(stats_video_pts(s), 0);
        EXPECT_EQ(r.rate[s].fps100.load(), 0u);
        EXPECT_EQ(r.rate[s].frame_us.load(), 0u);
        EXPECT_EQ(r.rate[s].last_pts.load(), 0);
        EXPECT_EQ(r.bitrate[s].window_start.load(), 0);
        EXPECT_EQ(r.bitrate[s].window_bytes.load(), 0u);
        EXPECT_EQ(r.bitrate[s].bytes_per_second.load(), 0u);
        EXPECT_EQ(r.rate[s].channel.load(), s);
    }
}

// The frame paths, the status readers and the registry used at once from
// several threads (meant for the thread-sanitizer build).
TEST_F(RuntimeStats, ConcurrentWritersAndReadersKeepCounts) {
    const int n = 20000;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // main thread: fan-out
        for (int i = 1; i <= n; ++i) stats_video_frame(0, i * 40000, 5000);
    });
    threads.emplace_back([&] {  // audio capture
        for (int i = 1; i <= n; ++i) stats_audio_frame(0, i * 21333);
    });
    threads.emplace_back([&] {  // encode worker of stream 1
        for (int i = 0; i < n / 100; ++i) stats_frame_interval(1, i % 2 ? 59.94 : 50.0);
    });
    threads.emplace_back([&] {  // encoder status thread of stream 1
        for (int i = 0; i < n; ++i) {
            fake_clock.fetch_add(16683);
            smooth_video_pts(1);
        }
    });
    threads.emplace_back([&] {  // status readers, a registering connection
        for (int i = 0; i < n / 100; ++i) {
            set_thread_name("tcp_", static_cast<uint32_t>(i), true);
            uint32_t fps100;
            int stable;
            stats_pts_status(1, fps100, stable);
            stats_video_bitrate(0);
            EXPECT_FALSE(thread_list_xml().empty());
            unregister_thread(true);
        }
    });
    testing::internal::CaptureStderr();
    for (auto& t : threads) t.join();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(stats_video_frames(0), static_cast<uint32_t>(n));
    EXPECT_EQ(stats_audio_frame_count(0), static_cast<uint32_t>(n));
    EXPECT_EQ(stats_video_pts(0), int64_t(n) * 40000);
}

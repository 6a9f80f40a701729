#include "media/frame_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "media_test_util.h"

using namespace media_test;

namespace {

// A frame that claims `length` bytes without holding them: the queue only
// counts them, and these tests never read them.
tuft::shared_buffer claimed_frame(int channel, uint64_t length, int key = 0) {
    tuft::shared_buffer f;
    f.buf->length = length;
    f.channel = channel;
    f.type = 96;
    f.key = key;
    return f;
}

tuft::shared_buffer tagged_frame(int channel, uint8_t tag) {
    tuft::shared_buffer f;
    f.assign(&tag, 1);
    f.channel = channel;
    f.type = 265;
    return f;
}

struct FrameQueueTest : ::testing::Test {
    FrameQueueTest() : clock(5000000) {}
    fixed_media_clock clock;
    frame_queue queue;
};

}  // namespace

TEST(AudioClock, BytesToMicroseconds) {
    const uint64_t huge = uint64_t{1} << 50;
    struct {
        uint64_t bytes;
        int64_t us;
    } cases[] = {
        {0, 0},
        {47, 122},  // rounded down
        {48, 125},
        {384000, 1000000},  // one second of sources 1 and 2
        {huge + 47, static_cast<int64_t>((huge / 48) * 125 + ((huge % 48) + 47) / 48 * 125 +
                                         (((huge % 48) + 47) % 48) * 125 / 48)},
    };
    for (const auto& c : cases) EXPECT_EQ(audio_bytes_to_us(c.bytes), c.us) << c.bytes;
}

TEST_F(FrameQueueTest, OnlyTheBoardCodecsAdvanceTheAudioClock) {
    uint8_t pcm[4800] = {};
    queue.push_audio_frame(0, pcm, 4800);  // SDI
    queue.push_audio_frame(1, pcm, 4800);
    queue.push_audio_frame(3, pcm, 960);   // HDMI
    queue.push_audio_frame(2, pcm, 4800);
    queue.push_audio_frame(4, pcm, 48);
    EXPECT_EQ(queue.audio_clock_bytes(), 9600u);
    auto frames = drain(queue);
    ASSERT_EQ(frames.size(), 5u);
    // A block of source 1 or 2 includes itself; the others carry the clock as
    // it stands.
    int64_t expected_pts[] = {0, 12500, 12500, 25000, 25000};
    int expected_source[] = {0, 1, 3, 2, 4};
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].type, 50);
        EXPECT_EQ(frames[i].key, 0);
        EXPECT_EQ(frames[i].channel, expected_source[i]);
        EXPECT_EQ(frames[i].pts, expected_pts[i]);
    }
    EXPECT_EQ(frames[2].size(), 960u);
    EXPECT_EQ(queue.audio_clock_us(), 25000);
}

TEST_F(FrameQueueTest, LimitsDropAudioFirstThenRefuseVideo) {
    uint8_t pcm[64] = {};
    tuft::shared_buffer bulk = claimed_frame(0, frame_queue_audio_limit - 1);
    queue.push_video_frame(bulk);
    queue.push_audio_frame(1, pcm, 1);  // 100 MiB - 1 queued: still enters
    EXPECT_EQ(queue.audio_frames(), 1);
    queue.push_audio_frame(1, pcm, 64);  // at 100 MiB: dropped silently, clock moved
    EXPECT_EQ(queue.audio_frames(), 1);
    EXPECT_EQ(queue.audio_clock_bytes(), 65u);

    tuft::shared_buffer more = claimed_frame(1, frame_queue_video_limit - frame_queue_audio_limit);
    queue.push_video_frame(more);  // exactly at the video limit: still enters
    EXPECT_EQ(queue.video_frames(), 2);
    EXPECT_EQ(queue.video_bytes() + queue.audio_bytes(), frame_queue_video_limit);

    tuft::shared_buffer one = claimed_frame(1, 1);
    queue.push_video_frame(one);
    tuft::shared_buffer refused = claimed_frame(1, 1);
    testing::internal::CaptureStdout();
    queue.push_video_frame(refused);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error drop video !!!\n");
    EXPECT_EQ(queue.video_frames(), 3);
    // The refused frame was still stamped: its stream's smoother moved on.
    EXPECT_GT(refused.pts, one.pts);

    auto frames = drain(queue);
    EXPECT_EQ(frames.size(), 4u);
    EXPECT_EQ(queue.video_bytes() + queue.audio_bytes(), 0);
}

TEST_F(FrameQueueTest, DispatchRunsInArrivalOrderAndDropsLeftovers) {
    std::atomic<bool> running{true};
    std::vector<int> seen;
    std::thread dispatcher([&] {
        queue.dispatch(&running, [&](const tuft::shared_buffer& f) {
            seen.push_back(f.type == 50 ? 1000 + f.data()[0] : f.data()[0]);
            // A frame in hand still counts against the limits.
            EXPECT_GE(queue.video_bytes() + queue.audio_bytes(), static_cast<int64_t>(f.size()));
            if (seen.size() == 100) {
                running = false;
                // Queued after the flag was cleared: the drain goes on until
                // the queue is empty.
                tuft::shared_buffer late = tagged_frame(0, 77);
                queue.push_video_frame(late);
            }
        });
    });
    // A frame pushed before the run is dropped when the dispatcher starts.
    tuft::shared_buffer stale = tagged_frame(0, 99);
    queue.push_video_frame(stale);
    while (queue.size() != 0) std::this_thread::yield();
    for (uint8_t i = 0; i < 50; ++i) {
        tuft::shared_buffer f = tagged_frame(i % 2, i);
        queue.push_video_frame(f);
        uint8_t pcm[8] = {i};
        queue.push_audio_frame(1, pcm, 8);
    }
    dispatcher.join();
    // Either the stale frame was dropped at the start or (dispatcher already
    // running) it went first; everything after it in order.
    size_t first = !seen.empty() && seen[0] == 99 ? 1 : 0;
    ASSERT_EQ(seen.size(), 101u + first);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(seen[first + 2 * i], i);
        EXPECT_EQ(seen[first + 2 * i + 1], 1000 + i);
    }
    EXPECT_EQ(seen.back(), 77);

    // Frames left when the run ends, or queued between runs, are dropped.
    tuft::shared_buffer left = tagged_frame(0, 1);
    queue.push_video_frame(left);
    std::atomic<bool> stopped{false};
    queue.dispatch(&stopped, [&](const tuft::shared_buffer&) { ADD_FAILURE() << "dispatched after the run"; });
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.video_frames() + queue.audio_frames(), 0);
}

TEST_F(FrameQueueTest, ClearKeepsTheClocks) {
    uint8_t pcm[96] = {};
    queue.push_audio_frame(2, pcm, 96);
    tuft::shared_buffer f = claimed_frame(0, 10);
    queue.push_video_frame(f);
    queue.clear();
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.audio_frames() + queue.video_frames() + queue.audio_bytes() + queue.video_bytes(), 0);
    EXPECT_EQ(queue.audio_clock_us(), 250);
    EXPECT_EQ(queue.last_video_pts(f.channel), f.pts);
    EXPECT_NE(f.pts, 0);
}

TEST_F(FrameQueueTest, ConcurrentProducersKeepTheirOrder) {
    // Two encoder status threads and the audio thread push while the
    // dispatcher drains: every frame arrives once, in order per producer.
    constexpr int per_producer = 2000;
    std::atomic<bool> running{true};
    std::vector<int> next(3, 0);
    int total = 0;
    std::thread dispatcher([&] {
        queue.dispatch(&running, [&](const tuft::shared_buffer& f) {
            int p = f.data()[0];
            if (p > 2) return;  // the start marker
            EXPECT_EQ(f.data()[1], next[p] & 0xff);
            ++next[p];
            if (++total == 3 * per_producer) running = false;
        });
    });
    // Produce once the dispatcher runs (it empties the queue when it starts).
    tuft::shared_buffer marker = tagged_frame(0, 9);
    queue.push_video_frame(marker);
    while (queue.size() != 0) std::this_thread::yield();
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i) {
                uint8_t bytes[2] = {static_cast<uint8_t>(p), static_cast<uint8_t>(i & 0xff)};
                if (p == 2) {
                    queue.push_audio_frame(1, bytes, 2);
                } else {
                    tuft::shared_buffer f;
                    f.assign(bytes, 2);
                    f.channel = p;
                    f.type = 96;
                    queue.push_video_frame(f);
                }
            }
        });
    for (auto& t : producers) t.join();
    dispatcher.join();
    EXPECT_EQ(total, 3 * per_producer);
}

namespace {
std::atomic<int64_t> monotonic_us{0};
int64_t test_monotonic() { return monotonic_us.load(); }
}  // namespace

// Pictures are stamped on their capture slots, mapped onto the audio byte
// clock, however late and bunched they come out of their encoder; a block
// of audio handed over late does not move the mapping.
TEST_F(FrameQueueTest, PicturesTakeTheirCaptureTimeOnTheMediaClock) {
    queue.set_monotonic_clock(&test_monotonic);
    const int64_t t0 = 100000000;  // CLOCK_MONOTONIC of the first audio block
    tuft::shared_buffer early = tagged_frame(0, 1);
    queue.push_video_frame(early, t0 - 40000);
    EXPECT_EQ(early.pts, 5000000);  // no audio yet: stamped on arrival

    uint8_t pcm[2688] = {};  // 7 ms of sources 1 and 2
    monotonic_us = t0;
    queue.push_audio_frame(1, pcm, sizeof pcm);
    monotonic_us = t0 + 7000 + 40000;  // the next block 40 ms late
    queue.push_audio_frame(2, pcm, sizeof pcm);
    int64_t media_us = 0;
    ASSERT_TRUE(queue.media_time_of(t0, media_us));
    EXPECT_EQ(media_us, 7000 - 1);  // the late block moved the gap by 1 µs only

    // Captured on slots 1, 2, 3 and 5 of 30 a second (slot 4 dropped), all
    // coming out of the encoder at the same moment of the media clock.
    const int64_t period = 33333;
    std::vector<int64_t> pts;
    for (int slot : {1, 2, 3, 5}) {
        tuft::shared_buffer f = tagged_frame(1, static_cast<uint8_t>(slot));
        queue.push_video_frame(f, t0 + slot * period);
        pts.push_back(f.pts);
    }
    EXPECT_EQ(pts[0], 7000 - 1 + period);
    EXPECT_EQ(pts[1] - pts[0], period);
    EXPECT_EQ(pts[2] - pts[1], period);
    EXPECT_EQ(pts[3] - pts[2], 2 * period);
    // The parameter sets of a key picture carry the stream's last stamp.
    tuft::shared_buffer sets = tagged_frame(1, 9);
    sets.key = 2;
    queue.push_video_frame(sets, t0 + 6 * period);
    EXPECT_EQ(sets.pts, pts[3]);
}

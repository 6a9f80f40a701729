#include "media/audio_capture.h"

#include <gtest/gtest.h>

#include <thread>

#include "media_test_util.h"
#include "platform/sim/sim_inputs.h"

using namespace media_test;

namespace {

std::vector<uint32_t> pairs(const std::vector<std::pair<uint32_t, uint32_t>>& list) {
    std::vector<uint32_t> words;
    for (const auto& p : list) {
        words.push_back(p.first);
        words.push_back(p.second);
    }
    return words;
}

std::vector<uint32_t> samples_of(const tuft::shared_buffer& f) {
    std::vector<uint32_t> out(f.size() / 4);
    memcpy(out.data(), f.data(), f.size());
    return out;
}

}  // namespace

TEST(AudioSplit, OneBlockPerSourceInSourceOrder) {
    frame_queue queue;
    std::vector<uint32_t> scratch(audio_sources * audio_transfer_pairs);
    // Interleaved sources 3, 1, 0; source 2 and 4 absent; two bad indexes
    // (one that a signed check would let through) are dropped.
    auto words = pairs({{0x30, 3}, {0x10, 1}, {0xBAD, 5}, {0x31, 3}, {0x00, 0}, {0xBAD, 0xFFFFFFFF}, {0x11, 1}});
    testing::internal::CaptureStdout();
    split_audio_transfer(words.data(), words.size() / 2, scratch.data(), queue);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Error, audio buffer index = 5\nError, audio buffer index = 4294967295\n");
    auto frames = drain(queue);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].channel, 0);
    EXPECT_EQ(samples_of(frames[0]), (std::vector<uint32_t>{0x00}));
    EXPECT_EQ(frames[1].channel, 1);
    EXPECT_EQ(samples_of(frames[1]), (std::vector<uint32_t>{0x10, 0x11}));
    EXPECT_EQ(frames[2].channel, 3);
    EXPECT_EQ(samples_of(frames[2]), (std::vector<uint32_t>{0x30, 0x31}));
    for (const auto& f : frames) EXPECT_EQ(f.type, 50);

    // All pairs of one source: one block of 4096 bytes.
    std::vector<uint32_t> one;
    for (uint32_t i = 0; i < audio_transfer_pairs; ++i) {
        one.push_back(i);
        one.push_back(2);
    }
    split_audio_transfer(one.data(), audio_transfer_pairs, scratch.data(), queue);
    frames = drain(queue);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), 4096u);
    EXPECT_EQ(samples_of(frames[0])[1023], 1023u);
}

TEST(AudioSplit, SchedulingPolicyNames) {
    struct {
        int policy;
        const char* text;
    } cases[] = {{0, "SCHED_OTHER, 7\n"}, {1, "SCHED_FIFO, 7\n"}, {2, "SCHED_RR, 7\n"}, {5, "UNKNOWN, 7\n"}};
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        print_sched_policy(c.policy, 7);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text);
    }
}

TEST(AudioObtainer, CapturesFromTheProxyAndRestartsAfterADeviceError) {
    frame_queue queue;
    dma_audio_obtainer obtainer(queue);
    testing::internal::CaptureStdout();
    obtainer.start();
    obtainer.start();  // a running thread is not started again
    EXPECT_EQ(obtainer.starts(), 1);
    // The board's codecs (sources 1 and 2) always deliver.
    while (queue.audio_clock_bytes() < 8192) std::this_thread::yield();
    auto frames = drain(queue);
    ASSERT_FALSE(frames.empty());
    for (const auto& f : frames) EXPECT_LE(f.channel, 4);

    // A transfer error ends the thread (another proxy user may take a fault
    // first: inject until ours ends).
    while (obtainer.thread_running()) {
        sim_inputs::instance().add_dma_faults(1);
        for (int i = 0; i < 1000 && obtainer.thread_running(); ++i) std::this_thread::yield();
    }
    while (sim_inputs::instance().take_dma_fault()) {
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Proxy rx transfer error"), std::string::npos) << out;

    // The next pass starts it again: the media clock goes on.
    uint64_t before = queue.audio_clock_bytes();
    obtainer.start();
    EXPECT_EQ(obtainer.starts(), 2);
    while (queue.audio_clock_bytes() < before + 8192) std::this_thread::yield();
    EXPECT_TRUE(obtainer.thread_running());
}

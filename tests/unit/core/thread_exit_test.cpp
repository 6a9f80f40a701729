// Threads that end together pass the exit turn one by one; none is held up
// for long, not even by a predecessor that never goes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/thread_exit.h"

TEST(ThreadExit, ManyThreadsEndingAtOnceAllGetThrough) {
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 64; ++i)
        threads.emplace_back([&passed] {
            leave_in_turn();
            ++passed;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(passed.load(), 64);
}

TEST(ThreadExit, APredecessorThatStaysDoesNotHoldTheNextOneForever) {
    // The same thread passes twice: the second time its predecessor (itself)
    // is still there, and the wait gives up.
    std::thread t([] {
        leave_in_turn();
        leave_in_turn();
    });
    t.join();
    SUCCEED();
}

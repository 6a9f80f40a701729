// Placeholders print once, count every call and keep the latest argument
// texts; calls without arguments are counted without a lock after the first.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/placeholder.h"

namespace {

TEST(Placeholder, CountsCallsPrintsOnceAndKeepsEmptyTextsForArgumentlessCalls) {
    placeholder_calls_clear();
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) placeholder("test_only_operation_with_a_long_name");
    // Three calls were made, but the text holds one line: only the first call prints.
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "placeholder: test_only_operation_with_a_long_name\n");
    EXPECT_EQ(placeholder_count("test_only_operation_with_a_long_name"), 3u);
    // Counted by text, whatever the address of the text asked with.
    const std::string asked = "test_only_operation_with_a_long_name";
    EXPECT_EQ(placeholder_count(asked.c_str()), 3u);
    // Calls without arguments still leave an entry each, here three empty strings.
    EXPECT_EQ(placeholder_calls(asked.c_str()), std::vector<std::string>(3));
    placeholder_calls_clear();
    EXPECT_EQ(placeholder_count(asked.c_str()), 0u);
    EXPECT_TRUE(placeholder_calls(asked.c_str()).empty());
    placeholder("test_only_operation_with_a_long_name");
    EXPECT_EQ(placeholder_count(asked.c_str()), 1u);
}

// The count and the kept texts have separate limits. Of the 70 calls, numbered 0 to 69, the count
// reports 70, while the texts of 0 to 5 have been pushed out, leaving 6 to 69.
TEST(Placeholder, CallsWithArgumentsKeepTheLatest64) {
    placeholder_calls_clear();
    for (int i = 0; i < 70; ++i) placeholder_call("test_only_with_arguments", std::to_string(i));
    EXPECT_EQ(placeholder_count("test_only_with_arguments"), 70u);
    const auto calls = placeholder_calls("test_only_with_arguments");
    // ASSERT, because front() and back() on an empty vector are undefined.
    ASSERT_EQ(calls.size(), 64u);
    EXPECT_EQ(calls.front(), "6");
    EXPECT_EQ(calls.back(), "69");
}

// Eight threads race for the first call and then make 10000 calls each, so the exact sum is 80000;
// a single lost increment would lower it. The joins come before the count is read.
TEST(Placeholder, CountsEveryCallFromManyThreads) {
    placeholder_calls_clear();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 10000; ++i) placeholder("test_only_threaded");
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(placeholder_count("test_only_threaded"), 80000u);
}

}  // namespace

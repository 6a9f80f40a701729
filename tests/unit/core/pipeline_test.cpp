/*
 * Checks the clock rate, how a restart request ends a pipeline run, and how command line options
 * reach config_system(). In the run tests pipeline_pass_begin comes first; a request made after it
 * counts for that pass, whether run_pipeline has started or not.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/config_records.h"
#include "core/options.h"
#include "app/run_pipeline.h"
#include "core/pipeline.h"
#include "platform/command_runner.h"

TEST(Pipeline, ClockRateIsMicroseconds) { EXPECT_EQ(clock_rate(), 1000000); }

TEST(Pipeline, RestartDuringARunEndsIt) {
    scoped_recording_runner runner;  // the SDI link line of the pass
    testing::internal::CaptureStdout();
    pipeline_pass_begin();
    auto run = std::async(std::launch::async, [] { run_pipeline(); });
    while (!pipeline_running().load()) std::this_thread::yield();
    // Still running after 50 ms, so the run does not end by itself and the request below is what
    // stops it.
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    request_pipeline_restart();
    run.get();
    EXPECT_FALSE(pipeline_running().load());
    testing::internal::GetCapturedStdout();
}

TEST(Pipeline, RestartAskedWhileAPassIsSetUpIsNotLost) {
    scoped_recording_runner runner;  // the SDI link line of the pass
    testing::internal::CaptureStdout();
    pipeline_pass_begin();
    request_pipeline_restart();  // e.g. a setting saved while outputs connect
    // Runs on the test's own thread, so a lost request would show as a hang, not as a failed
    // check.
    run_pipeline();              // returns at once: the next pass applies it
    EXPECT_FALSE(pipeline_running().load());
    testing::internal::GetCapturedStdout();
}

namespace {
int parse(std::vector<std::string> args) {
    std::vector<char*> argv;
    // args is a by-value copy that lives until parse_options returns, so the parser gets writable,
    // terminated strings.
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return parse_options(static_cast<int>(args.size()), argv.data());
}
}  // namespace

TEST(Options, PortAndWatchdog) {
    struct {
        std::vector<std::string> args;
        int port;
        int watchdog;
    } cases[] = {
        {{"encoderd"}, 80, 1},
        {{"encoderd", "-p", "0"}, 80, 1},
        {{"encoderd", "-p", "8080", "-w", "0"}, 8080, 0},
        {{"encoderd", "-w", "5"}, 80, 1},
        {{"encoderd", "-p", "81", "-p", "65535"}, 65535, 1},
        {{"encoderd", "-p1"}, 1, 1},
    };
    // Nothing is reset between rows: "-w 5" follows a row that left port 8080 and watchdog 0, yet
    // expects 80 and 1, so a parse must start from the defaults.
    for (auto& c : cases) {
        EXPECT_EQ(parse(c.args), c.watchdog);
        EXPECT_EQ(config_system().option_http_port, c.port);
        EXPECT_EQ(static_cast<int>(config_system().watchdog_enable), c.watchdog);
    }
}

TEST(OptionsDeathTest, BadOptionsPrintUsageAndExitOne) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"encoderd", "-x"}, {"encoderd", "-p"}, {"encoderd", "-p", "65536"}, {"encoderd", "-p", "-1"},
             {"encoderd", "-p", "80x"}}) {
        // The parse runs in a child process, so its exit does not end the test program.
        EXPECT_EXIT(parse(args), testing::ExitedWithCode(1), "") << args.back();
    }
}

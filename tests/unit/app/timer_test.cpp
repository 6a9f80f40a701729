/*
 * Drives timer_monitor with hand-fed tick numbers instead of real seconds and checks which duties
 * run, in what order and with what effect. timer_schedule maps a tick to a list of duties;
 * run_tick carries out a whole tick and run_duty a single duty. Effects go through a
 * timer_operations table, which recorded_operations fills with functions that write to a log or
 * return preset values. The duties also read the global configuration, so the Timer fixture puts
 * known settings in place and restores the old ones afterwards. Only the last test starts the
 * thread itself.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "core/config_records.h"
#include "core/thread_registry.h"
#include "app/timer_monitor.h"
#include "platform/command_runner.h"
#include "platform/sim/sim_board.h"

namespace {

using D = timer_duty;

// Operations that log each call (with its argument where it has one) and
// answer from the fields below.
struct recorded_operations {
    // Entries stand in call order, so comparing the whole vector also checks the sequence.
    std::vector<std::string> log;
    // Wall clock and start time begin equal, so the clock check sees no jump unless a test moves
    // one of them.
    int64_t wall = 1000;
    int64_t start = 1000;
    // 600 is 10:00, well away from the restart minute 180 that SetUp configures.
    int minute = 600;
    uint32_t audio_count = 0;
    // Read with operator[], so a stream that no test mentions counts as not connected.
    std::map<int, int> rtmp_connected;

    // The functions capture this and read the fields at call time. A test can therefore change a
    // field after building the monitor, but the recorder must stay in place and outlive the
    // monitor.
    timer_operations make() {
        timer_operations o;
        // Makes an operation that only logs a fixed word. The text is captured by value because
        // the parameter is gone by the time the operation runs.
        auto note = [this](const std::string& what) { return [this, what] { log.push_back(what); }; };
        // Returns at once, so the thread test needs no real seconds.
        o.sleep_one_second = [] {};
        o.watchdog_keepalive = note("watchdog");
        // Most queries, such as this one, leave no log entry, which keeps the expected logs to
        // actions. start_time is the exception, because a test counts how often it is read.
        o.wall_clock = [this] { return wall; };
        o.start_time = [this] {
            log.push_back("start_time");
            return start;
        };
        o.record_start_time = note("record_start_time");
        o.minute_of_day = [this] { return minute; };
        o.audio_frame_count = [this] { return audio_count; };
        o.set_audio_led_state = [this](bool p) { log.push_back(std::string("audio_led ") + (p ? "1" : "0")); };
        o.wifi_led_hook = [this](int s) { log.push_back("wifi_led " + std::to_string(s)); };
        o.update_cpu_usage = note("cpu");
        o.modem_query_ndis_status = note("ndis");
        o.modem_query_signal = note("signal");
        o.usb0_byte_counter = note("usb0");
        o.network_reapply = note("reapply");
        o.restart_device = note("restart");
        o.sap_announce = note("sap");
        o.check_remserial = note("remserial");
        o.check_frpc = note("frpc");
        o.rtmp_status = [this](int s) { return rtmp_connected[s]; };
        o.reload_resolver = note("res_init");
        o.start_ping_check = note("ping");
        return o;
    }
    // Counts whole entries, not prefixes: "audio_led" would not match "audio_led 1".
    int count(const std::string& what) const {
        int n = 0;
        for (const auto& l : log) n += l == what;
        return n;
    }
};

// Saves and restores the settings the timer reads.
class Timer : public ::testing::Test {
protected:
    void SetUp() override {
        system_config& s = config_system();
        // TearDown reads these values back by position, so both lists must keep the same order.
        // watchdog_enable is saved but not preset, since only the thread test changes it.
        saved_ = {s.wifi_ap_mode, s.wifi_dev_exist, s.wifi_enable, s.schedule_restart_enable,
                  s.schedule_restart_time, config_stream(0).rtmp_publish_enable,
                  config_stream(1).rtmp_publish_enable, s.watchdog_enable};
        s.wifi_ap_mode = 0;
        s.wifi_dev_exist = 0;
        s.wifi_enable = 0;
        s.schedule_restart_enable = 0;
        // Minutes after midnight, so 180 is 03:00.
        s.schedule_restart_time = 180;
        config_stream(0).rtmp_publish_enable = 0;
        config_stream(1).rtmp_publish_enable = 0;
    }
    void TearDown() override {
        system_config& s = config_system();
        s.wifi_ap_mode = saved_[0];
        s.wifi_dev_exist = saved_[1];
        s.wifi_enable = saved_[2];
        s.schedule_restart_enable = saved_[3];
        s.schedule_restart_time = saved_[4];
        config_stream(0).rtmp_publish_enable = saved_[5];
        config_stream(1).rtmp_publish_enable = saved_[6];
        s.watchdog_enable = saved_[7];
    }
    std::vector<uint32_t> saved_;
};

}  // namespace

// The expected lists fit fixed phases: audio and clock when tick % 3 is 1, the five-tick group
// when tick % 5 is 3, the ten-tick group when tick % 10 is 8, and the two-minute group when tick %
// 120 is 28. Tick 13 has remainders 1, 3 and 3, so it gets the audio and five-tick groups only.
// The largest 32-bit tick has remainders 0, 0 and 5 for the first three, so only the every-tick
// duties are left.
TEST(TimerSchedule, DutiesOfEachTickInOrder) {
    const std::vector<D> every{D::watchdog_feed, D::ap_blink};
    const std::vector<D> audio{D::audio_check, D::clock_check};
    const std::vector<D> five{D::cpu_sample, D::modem_poll, D::lease_reapply, D::scheduled_restart, D::sap_announce};
    const std::vector<D> ten{D::serial_bridge_check, D::frpc_check};
    const std::vector<D> two_minutes{D::resolver_reload, D::connectivity_check};
    // Appends the groups in the order given; the comparison below is sensitive to it.
    auto join = [](std::initializer_list<std::vector<D>> parts) {
        std::vector<D> all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    struct {
        uint32_t tick;
        std::vector<D> duties;
    } cases[] = {
        {1, join({every, audio})},
        {2, every},
        {3, join({every, five})},
        {4, join({every, audio})},
        {7, join({every, audio})},
        {8, join({every, five, ten})},
        {13, join({every, audio, five})},
        {18, join({every, five, ten})},
        {28, join({every, audio, five, ten, two_minutes})},
        {120, every},
        {148, join({every, audio, five, ten, two_minutes})},
        {268, join({every, audio, five, ten, two_minutes})},
        {4294967295u, every},
    };
    for (const auto& c : cases) EXPECT_EQ(timer_schedule(c.tick), c.duties) << "tick " << c.tick;
}

TEST_F(Timer, TickRunsItsDutiesThroughTheOperationsInOrder) {
    config_stream(1).rtmp_publish_enable = 1;
    recorded_operations rec;
    rec.rtmp_connected[1] = 1;
    timer_monitor m(rec.make());
    // The earlier ticks matter because the monitor keeps state. They take the start time and bring
    // the modem poll to its sixth turn (ticks 3, 8, 13, 18, 23, 28), which is a signal query.
    for (uint32_t n = 1; n < 28; ++n) m.run_tick(n);
    rec.log.clear();
    m.run_tick(28);
    // Some duties of tick 28 leave no entry: access point mode is off, the clock has not jumped
    // and scheduled restart is disabled. The LED entry is 0 because the audio count never moved.
    EXPECT_EQ(rec.log, (std::vector<std::string>{"watchdog", "audio_led 0", "cpu", "signal", "usb0", "reapply", "sap",
                                                 "remserial", "frpc", "res_init", "ping"}));
}

TEST_F(Timer, ModemQueriesAlternateStatusFirst) {
    recorded_operations rec;
    timer_monitor m(rec.make());
    // Twenty ticks contain four modem polls, at 3, 8, 13 and 18.
    for (uint32_t n = 1; n <= 20; ++n) m.run_tick(n);
    std::vector<std::string> queries;
    for (const auto& l : rec.log)
        if (l == "ndis" || l == "signal") queries.push_back(l);
    EXPECT_EQ(queries, (std::vector<std::string>{"ndis", "signal", "ndis", "signal"}));
}

// What counts is the change since the previous check, not the count itself: 40 after 0 reports
// audio, a second 40 reports none, and 41 reports it again. One monitor serves all rows because it
// holds the previous count.
TEST_F(Timer, AudioCheckReportsWhetherAudioArrived) {
    recorded_operations rec;
    timer_monitor m(rec.make());
    struct {
        uint32_t count;
        const char* led;
    } checks[] = {{0, "audio_led 0"}, {40, "audio_led 1"}, {40, "audio_led 0"}, {41, "audio_led 1"}};
    for (const auto& c : checks) {
        rec.audio_count = c.count;
        rec.log.clear();
        m.run_duty(D::audio_check);
        EXPECT_EQ(rec.log, std::vector<std::string>{c.led}) << "count " << c.count;
    }
}

// The limit is strict and works in both directions: a step of 60 passes, 61 restarts the running
// time, and so does -120. Ticks 1, 4 and 7 are used because the clock check falls on them.
TEST_F(Timer, ClockJumpOfMoreThanAMinuteRestartsTheRunningTime) {
    struct {
        int64_t step;
        int restarts;
    } cases[] = {{3, 0}, {30, 0}, {60, 0}, {61, 1}, {120, 1}, {-30, 0}, {-120, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        recorded_operations rec;
        timer_monitor m(rec.make());
        m.run_tick(1);  // first check takes the start time
        EXPECT_EQ(rec.count("start_time"), 1);
        // The step is measured from the start time read at tick 1, so a step of 61 sets the wall
        // clock to 1061.
        rec.wall = rec.start + c.step;
        m.run_tick(4);
        EXPECT_EQ(rec.count("record_start_time"), c.restarts);
        m.run_tick(7);  // measured from the new reading: no second restart
        EXPECT_EQ(rec.count("record_start_time"), c.restarts);
    }
}

TEST_F(Timer, ScheduledRestartFiresOnceInItsMinuteOnlyWithPlausibleClock) {
    config_system().schedule_restart_enable = 1;
    recorded_operations rec;
    // One monitor serves all rows, because what it remembers of the last minute keeps the second
    // and third 180 from firing. Minute 181 arms it again, so the next 180 brings the total to 2.
    timer_monitor m(rec.make());
    struct {
        int minute;
        int restarts_so_far;
    } ticks[] = {
        {-1, 0},  {-1, 0},  // clock not set yet
        {179, 0}, {180, 1}, {180, 1}, {180, 1},  // once in its minute
        {181, 1}, {180, 2},  // the next time the minute comes round
    };
    for (const auto& t : ticks) {
        rec.minute = t.minute;
        m.run_duty(D::scheduled_restart);
        EXPECT_EQ(rec.count("restart"), t.restarts_so_far) << "minute " << t.minute;
    }
    config_system().schedule_restart_enable = 0;
    // Passing through 181 first arms the duty again, so the unchanged count is due to the switch
    // and not to the once-per-minute rule.
    rec.minute = 181;
    m.run_duty(D::scheduled_restart);
    rec.minute = 180;
    m.run_duty(D::scheduled_restart);
    EXPECT_EQ(rec.count("restart"), 2) << "switched off";
}

TEST_F(Timer, ScheduledRestartRunsTheRebootCommands) {
    config_system().schedule_restart_enable = 1;
    config_system().schedule_restart_time = 180;
    recorded_operations rec;
    timer_operations ops = rec.make();
    // Only this operation is the real one; the others still go to the recorder.
    ops.restart_device = timer_operations::system().restart_device;
    timer_monitor m(ops);
    rec.minute = 180;
    // Must exist before the duty runs, because the real restart operation issues its commands
    // through the runner.
    scoped_recording_runner runner;
    m.run_duty(D::scheduled_restart);
    auto lines = runner->lines();
    // Guards the iterator arithmetic below, which needs at least three lines. Only the last three
    // are compared, so earlier commands do not matter.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"sync", "ls /", "reboot&"}));
}

// The ping check starts when either stream has its push enabled. The resolver is reloaded only if
// a stream is both enabled and connected, and once even if both are.
TEST_F(Timer, TwoMinuteDutyRunsOnlyWhileAnRtmpPushIsEnabled) {
    struct {
        uint32_t enable0, enable1;
        int connected0, connected1;
        int reloads, pings;
    } cases[] = {
        {0, 0, 1, 1, 0, 0},
        {1, 0, 0, 0, 0, 1},
        {1, 0, 1, 0, 1, 1},
        {1, 0, 0, 1, 0, 1},  // stream 1 is connected but not enabled
        {0, 1, 0, 1, 1, 1},
        {1, 1, 0, 1, 1, 1},
        {1, 1, 1, 1, 1, 1},  // at most one reload a tick
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.enable0 << c.enable1 << c.connected0 << c.connected1);
        config_stream(0).rtmp_publish_enable = c.enable0;
        config_stream(1).rtmp_publish_enable = c.enable1;
        recorded_operations rec;
        rec.rtmp_connected = {{0, c.connected0}, {1, c.connected1}};
        timer_monitor m(rec.make());
        m.run_tick(28);
        // Tick 29 is outside the two-minute phase, so it must add nothing to the counts.
        m.run_tick(29);
        EXPECT_EQ(rec.count("res_init"), c.reloads);
        EXPECT_EQ(rec.count("ping"), c.pings);
    }
}

// All three settings are required; each refused row clears just one of them. A new monitor per row
// makes the blinking start with 1 on the first tick and alternate from there.
TEST_F(Timer, AccessPointBlinkNeedsApModeDeviceAndWifiEnabled) {
    struct {
        uint32_t ap_mode, dev_exist, enable;
        bool blinks;
    } cases[] = {
        {1, 1, 1, true}, {0, 1, 1, false}, {1, 0, 1, false}, {1, 1, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ap_mode << c.dev_exist << c.enable);
        config_system().wifi_ap_mode = c.ap_mode;
        config_system().wifi_dev_exist = c.dev_exist;
        config_system().wifi_enable = c.enable;
        recorded_operations rec;
        timer_monitor m(rec.make());
        for (uint32_t n = 1; n <= 4; ++n) m.run_tick(n);
        std::vector<std::string> blinks;
        for (const auto& l : rec.log)
            if (l.rfind("wifi_led", 0) == 0) blinks.push_back(l);
        EXPECT_EQ(blinks, c.blinks ? (std::vector<std::string>{"wifi_led 1", "wifi_led 0", "wifi_led 1", "wifi_led 0"})
                                   : std::vector<std::string>{});
    }
}

TEST_F(Timer, ThreadRegistersAndFeedsTheWatchdogEveryTick) {
    struct {
        uint32_t option;
        // With the option on, six feeds are expected for five sleeps, so the two numbers must not
        // be assumed equal.
        long feeds;  // for 5 ticks
    } cases[] = {{0, 0}, {1, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        config_system().watchdog_enable = c.option;
        // The simulated board is shared and its counters carry over from row to row, so the checks
        // use differences.
        long opens = board().watchdog().opens();
        long feeds = board().watchdog().feeds();
        recorded_operations rec;
        timer_operations ops = rec.make();
        // The real keepalive replaces the logging one so that feeds reach the simulated watchdog.
        ops.watchdog_keepalive = timer_operations::system().watchdog_keepalive;
        int ticks = 0;
        std::string name_while_running;
        // The sleep hook must be in the table before the monitor is built from it, so it reaches
        // the monitor through a pointer that is set later, before start().
        timer_monitor* self = nullptr;
        ops.sleep_one_second = [&] {
            auto entries = thread_registry::instance().entries();
            // The hook runs on the timer thread, so this thread id is the key under which the
            // monitor registered itself.
            auto it = entries.find(static_cast<int32_t>(syscall(SYS_gettid)));
            name_while_running = it == entries.end() ? "" : it->second.name;
            // Stopping from inside the fifth sleep gives the loop a fixed length without any
            // timing.
            if (++ticks == 5) self->stop();
        };
        timer_monitor m(ops);
        self = &m;
        m.start();
        // The hook writes ticks and the name without a lock; joining makes those writes visible to
        // the checks below.
        m.join();
        EXPECT_EQ(ticks, 5);
        EXPECT_EQ(name_while_running, "timer");
        EXPECT_EQ(board().watchdog().feeds() - feeds, c.feeds);
        if (c.option == 0) {
            // With the option off the device must not even be opened, let alone fed.
            EXPECT_EQ(board().watchdog().opens(), opens);
        }
        // The entry has to be gone once the thread has ended.
        for (const auto& e : thread_registry::instance().entries()) EXPECT_NE(e.second.name, "timer");
    }
}

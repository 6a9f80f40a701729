/*
 * Runs the appliance's periodic duties on one thread, paced by a sleep of one second. Each tick,
 * run() sleeps, timer_schedule turns the tick number into an ordered list of duties, and run_duty
 * carries them out one after another through the timer_operations functions. The counters and last
 * readings that duties keep between ticks are plain members without a lock, so they belong to the
 * thread that runs the ticks. A slow duty delays everything after it, the next watchdog feed
 * included.
 */
#include "app/timer_monitor.h"

#include <errno.h>
#include <resolv.h>
#include <time.h>

#include <boost/thread/thread.hpp>

#include "core/config_records.h"
#include "core/leds.h"
#include "core/runtime_stats.h"
#include "core/thread_registry.h"
#include "core/time_utils.h"
#include "core/watchdog.h"
#include "device/dhcp_leases.h"
#include "device/modem.h"
#include "device/ping_check.h"
#include "device/serial_bridge.h"
#include "device/shell_commands.h"
#include "device/system_readings.h"
#include "outputs/muxer_manager.h"
#include "outputs/sap.h"

namespace {

void sleep_whole_second() {
    struct timespec left = {1, 0};
    // When a signal interrupts the sleep, nanosleep stores the time still to go in left, and the
    // loop sleeps just that. Interrupted after 0.4 s, it goes on for 0.6 s, so signals don't
    // shorten a tick.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

// The groups are added in a fixed order, with the watchdog feed first so that no other duty of the
// tick can hold it up. The remainders spread the work out: tick 4 adds the audio and clock checks,
// tick 8 the 5 and 10 second groups. Ticks 28, 148 and so on meet every condition and run all the
// duties.
std::vector<timer_duty> timer_schedule(uint32_t n) {
    std::vector<timer_duty> d{timer_duty::watchdog_feed, timer_duty::ap_blink};
    if (n % 3 == 1) {
        d.push_back(timer_duty::audio_check);
        d.push_back(timer_duty::clock_check);
    }
    if (n % 5 == 3) {
        d.push_back(timer_duty::cpu_sample);
        d.push_back(timer_duty::modem_poll);
        d.push_back(timer_duty::lease_reapply);
        d.push_back(timer_duty::scheduled_restart);
        d.push_back(timer_duty::sap_announce);
    }
    if (n % 10 == 8) {
        d.push_back(timer_duty::serial_bridge_check);
        d.push_back(timer_duty::frpc_check);
    }
    if (n % 120 == 28) {
        d.push_back(timer_duty::resolver_reload);
        d.push_back(timer_duty::connectivity_check);
    }
    return d;
}

timer_operations timer_operations::system() {
    timer_operations o;
    o.sleep_one_second = sleep_whole_second;
    // The leading colons are needed here and below: inside this struct the bare name would find
    // the member of the same name, not the global function.
    o.watchdog_keepalive = [] { ::watchdog_keepalive(); };
    o.wall_clock = [] { return static_cast<int64_t>(time(nullptr)); };
    o.start_time = [] { return static_cast<int64_t>(::start_time()); };
    o.record_start_time = [] { ::record_start_time(); };
    o.minute_of_day = [] { return ::minute_of_day(); };
    o.audio_frame_count = [] { return stats_audio_frame_count(0); };
    o.set_audio_led_state = [](bool present) { ::set_audio_led_state(0, present); };
    o.wifi_led_hook = [](int state) { ::wifi_led_hook(state); };
    o.update_cpu_usage = [] { ::update_cpu_usage(); };
    o.modem_query_ndis_status = [] { ::modem_query_ndis_status(); };
    o.modem_query_signal = [] { ::modem_query_signal(); };
    o.usb0_byte_counter = sample_modem_traffic;
    o.network_reapply = [] { ::network_reapply(); };
    o.restart_device = [] { ::restart_device(); };
    // The result of the announcement goes straight to the LED hook, so the two stay one operation
    // for the timer.
    o.sap_announce = [] { sap_led_hook(::sap_announce()); };
    o.check_remserial = [] { ::check_remserial(); };
    o.check_frpc = [] { ::check_frpc(); };
    o.rtmp_status = [](int stream) { return muxer_manager::rtmp_status(stream); };
    o.reload_resolver = [] { res_init(); };
    o.start_ping_check = [] { ::start_ping_check(); };
    return o;
}

timer_monitor::timer_monitor(timer_operations ops) : ops_(std::move(ops)) {}

void timer_monitor::start() {
    // Has to be set before the thread exists, or run() could read false and end without a single
    // tick.
    running_.store(true);
    if (thread_) thread_->detach();
    thread_ = std::make_shared<boost::thread>(&timer_monitor::run, this);
}

void timer_monitor::join() {
    if (thread_ && thread_->joinable()) thread_->join();
}

void timer_monitor::run() {
    set_thread_name("timer");
    // Feeds once before the first sleep, so the watchdog does not have to wait for the first tick.
    ops_.watchdog_keepalive();
    uint32_t n = 0;
    while (running_.load()) {
        // Counted up before use, so the first tick is 1. Ticks count sleeps, not clock time, and
        // the time the duties take comes on top of each second.
        ++n;
        ops_.sleep_one_second();
        run_tick(n);
    }
    unregister_thread(false);
}

void timer_monitor::run_tick(uint32_t n) {
    for (timer_duty duty : timer_schedule(n)) run_duty(duty);
}

void timer_monitor::run_duty(timer_duty duty) {
    const system_config& sys = config_system();
    switch (duty) {
        case timer_duty::watchdog_feed:
            ops_.watchdog_keepalive();
            break;
        case timer_duty::ap_blink:
            // The lowest bit of the counter alternates 1, 0, 1, 0, which switches the LED on every
            // tick. The counter moves only while all three Wi-Fi settings hold.
            if (sys.wifi_ap_mode && sys.wifi_dev_exist && sys.wifi_enable) ops_.wifi_led_hook(++blink_counter_ & 1);
            break;
        case timer_duty::audio_check:
            audio_check();
            break;
        case timer_duty::clock_check:
            clock_check();
            break;
        case timer_duty::cpu_sample:
            ops_.update_cpu_usage();
            break;
        case timer_duty::modem_poll:
            // Alternating, so each query goes out every 10 s, the status first.
            if (++modem_poll_counter_ & 1)
                ops_.modem_query_ndis_status();
            else {
                ops_.modem_query_signal();
                // Sampled together with the signal query, so on every second modem poll, about 10
                // s apart.
                ops_.usb0_byte_counter();
            }
            break;
        case timer_duty::lease_reapply:
            ops_.network_reapply();
            break;
        case timer_duty::scheduled_restart:
            scheduled_restart();
            break;
        case timer_duty::sap_announce:
            ops_.sap_announce();
            break;
        case timer_duty::serial_bridge_check:
            ops_.check_remserial();
            break;
        case timer_duty::frpc_check:
            ops_.check_frpc();
            break;
        case timer_duty::resolver_reload:
            resolver_reload();
            break;
        case timer_duty::connectivity_check:
            if (rtmp_push_enabled()) ops_.start_ping_check();
            break;
    }
}

// Sound counts as present when the frame count has moved since the last check, three ticks
// earlier. Only equality is tested, so a count that wraps around does no harm.
void timer_monitor::audio_check() {
    int32_t c = static_cast<int32_t>(ops_.audio_frame_count());
    ops_.set_audio_led_state(c != last_audio_count_);
    last_audio_count_ = c;
}

void timer_monitor::clock_check() {
    // The first check has nothing to compare with, so it takes the recorded start time as its
    // reference and leaves the comparison to the next one.
    if (last_wall_time_ == 0) {
        last_wall_time_ = ops_.start_time();
        return;
    }
    int64_t t = ops_.wall_clock();
    // Checks are three ticks apart, so the distance is normally about 3 s. A clock set forward by
    // an hour gives about 3603, and one set back counts just the same once the sign is dropped.
    int64_t distance = t - last_wall_time_;
    if (distance < 0) distance = -distance;
    // The wall clock was set: restart the running-time count from now.
    if (distance > 60) ops_.record_start_time();
    // Stored after a jump too, so one clock change restarts the count once and the next check
    // measures from the new time.
    last_wall_time_ = t;
}

// Runs every fifth tick, so about twelve times within the chosen minute. With a restart time of
// 180, the first check at minute 180 fires and remembers 180, the others in that minute return
// early, and the first check at 181 sets the mark back to -1, ready for the next day.
void timer_monitor::scheduled_restart() {
    const system_config& sys = config_system();
    if (!sys.schedule_restart_enable) return;
    int m = ops_.minute_of_day();
    // The test for -1 comes first, so that value never counts as the chosen minute, whatever the
    // setting holds.
    if (m == -1 || m != static_cast<int64_t>(sys.schedule_restart_time)) {
        restart_fired_minute_ = -1;
        return;
    }
    if (restart_fired_minute_ == m) return;
    // Marked before the call, so the later checks of this minute hold back even if restart_device
    // returns.
    restart_fired_minute_ = m;
    ops_.restart_device();
}

// One enabled push on either stream is enough; whether it is connected is not asked here, unlike
// in resolver_reload.
bool timer_monitor::rtmp_push_enabled() const {
    return config_stream(0).rtmp_publish_enable || config_stream(1).rtmp_publish_enable;
}

void timer_monitor::resolver_reload() {
    // Reloads the resolver configuration for the first stream whose push is
    // enabled and connected; at most once a tick.
    if (config_stream(0).rtmp_publish_enable && ops_.rtmp_status(0))
        ops_.reload_resolver();
    else if (config_stream(1).rtmp_publish_enable && ops_.rtmp_status(1))
        ops_.reload_resolver();
}

void start_timer_monitor() {
    // Never destroyed: the thread runs until the process ends and must not
    // outlive its object during exit.
    static timer_monitor* monitor = new timer_monitor();
    monitor->start();
}

// The "timer" thread: once a second it feeds the watchdog and runs the
// appliance's periodic duties. The duties of a tick depend only on the tick
// number (timer_schedule), and every outside operation goes through
// timer_operations, so a tick can be run and checked without waiting.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace boost {
class thread;
}

enum class timer_duty {
    watchdog_feed,         // every tick
    ap_blink,              // every tick, acts only in access-point mode
    audio_check,           // n % 3 == 1
    clock_check,           // n % 3 == 1, after the audio check
    cpu_sample,            // n % 5 == 3 ...
    modem_poll,
    lease_reapply,
    scheduled_restart,
    sap_announce,          // ... last of the 5-second duties
    serial_bridge_check,   // n % 10 == 8
    frpc_check,
    resolver_reload,       // n % 120 == 28, while an RTMP push is enabled
    connectivity_check,
};

// The duties of tick n (n counts from 1), in the order they run.
std::vector<timer_duty> timer_schedule(uint32_t n);

// What the duties call outside the timer.
struct timer_operations {
    std::function<void()> sleep_one_second;
    std::function<void()> watchdog_keepalive;
    std::function<int64_t()> wall_clock;         // time()
    std::function<int64_t()> start_time;
    std::function<void()> record_start_time;
    std::function<int()> minute_of_day;
    std::function<uint32_t()> audio_frame_count;  // of audio source 0
    std::function<void(bool)> set_audio_led_state;
    std::function<void(int)> wifi_led_hook;
    std::function<void()> update_cpu_usage;
    std::function<void()> modem_query_ndis_status;
    std::function<void()> modem_query_signal;
    std::function<void()> usb0_byte_counter;  // sample_modem_traffic: usb0's counters
    std::function<void()> network_reapply;
    std::function<void()> restart_device;
    std::function<void()> sap_announce;  // and the SAP LED hook
    std::function<void()> check_remserial;
    std::function<void()> check_frpc;
    std::function<int(int)> rtmp_status;
    std::function<void()> reload_resolver;  // res_init()
    std::function<void()> start_ping_check;

    // The operations of the running system.
    static timer_operations system();
};

class timer_monitor {
public:
    explicit timer_monitor(timer_operations ops = timer_operations::system());

    // Sets `running` and starts the thread; a handle already held is released
    // without joining.
    void start();
    // Thread body: registers "timer", feeds the watchdog, ticks while running.
    void run();
    // The duties of tick n (after its sleep).
    void run_tick(uint32_t n);
    void run_duty(timer_duty duty);

    // Nothing stops the timer in the running system; tests end their loops
    // with these.
    void stop() { running_.store(false); }
    void join();

private:
    void audio_check();
    void clock_check();
    void scheduled_restart();
    bool rtmp_push_enabled() const;
    void resolver_reload();

    timer_operations ops_;
    std::atomic<bool> running_{false};
    std::shared_ptr<boost::thread> thread_;
    int32_t last_audio_count_ = 0;
    int64_t last_wall_time_ = 0;
    int32_t blink_counter_ = 0;
    int32_t modem_poll_counter_ = 0;
    // Minute of the day in which the scheduled restart last fired, -1 when
    // outside it: the restart fires once in its minute, not on every tick.
    int restart_fired_minute_ = -1;
};

void start_timer_monitor();

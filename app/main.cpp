// encoderd: start-up of the appliance's services, then the pipeline loop.
#include <signal.h>
#include <stdio.h>

#include "api/broadcast.h"
#include "api/discover.h"
#include "api/web_manager.h"
#include "app/memory_release.h"
#include "app/run_pipeline.h"
#include "app/timer_monitor.h"
#include "app/wiring.h"
#include "core/config_records.h"
#include "core/options.h"
#include "core/pipeline.h"
#include "core/runtime_stats.h"
#include "core/thread_registry.h"
#include "core/time_utils.h"
#include "device/ethernet.h"
#include "device/modem.h"
#include "device/serial_bridge.h"
#include "device/serial_ports.h"
#include "device/shell_commands.h"
#include "device/time_clock.h"
#include "device/usb_monitor.h"
#include "device/wifi.h"
#include "media/audio_encoders.h"
#include "media/g711.h"
#include "media/input_monitors.h"
#include "media/osd_devices.h"
#include "net/rtsp_manager.h"
#include "net/sdp_store.h"
#include "outputs/http_stream_buffers.h"
#include "outputs/muxer_manager.h"
#include "outputs/record_disk.h"
#include "outputs/recorder.h"
#include "outputs/sap.h"

namespace {

// Runs once, before the first pass. The order matters: the hooks are connected and the settings
// loaded before the services that may use them are started.
void start_up(int argc, char** argv) {
    parse_options(argc, argv);
    set_thread_name("main");
    connect_upward_calls();
    config_load();
    apply_time_zone();
    init_system_clock();
    record_start_time();
    // The argument is evaluated first, so the record disk is set up before the serial hook runs
    // with its result.
    tty_startup_hook(init_record_disk());
    start_it66021_monitor();
    start_uhdsdi_monitor();
    start_usb_monitor(queue_disk_event);
    start_network();
    g711_init();
    restart_ntpd();
    apply_telnetd();
    start_wifi();
    start_web_manager();
    start_rtsp_manager(reboot_device);
    start_discover();
    start_broadcast();
    start_timer_monitor();
    modem_init();
}

// One full cycle from set-up to teardown. What the previous pass left in the splitters,
// fragmenters, segment buffers and SDP table is cleared before the encoders and muxers are opened
// again.
void pipeline_pass() {
    pipeline_pass_begin();
    config_normalize();
    reset_flv_splitters();
    reset_fmp4_fragmenters();
    reset_ts_segment_buffers();
    reset_sdp_table();
    open_audio_encoders();
    start_all_muxers();
    osd_reopen_devices(true);
    sap_mark_rebuild();
    stats_reset();
    osd_init_static_areas();
    // Blocks for as long as the pipeline runs. The lines below are the teardown after a restart
    // request.
    run_pipeline();
    stop_all_muxers();
    reset_audio_encoders();
    clean_fmp4_dir();
    // Read after the run, so a setting changed during the pass counts. Clients are closed only
    // once the muxers have stopped.
    if (config_system().kick_all) {
        web_close_all();
        rtsp_close_all();
    }
    release_freed_memory();
}

}  // namespace

int main(int argc, char** argv) {
    // Writes to closed pipes and sockets must never end the process.
    signal(SIGPIPE, SIG_IGN);
    set_allocator_thresholds();
    // Line buffering makes each printed line appear at once even when stdout is a pipe or a file.
    // It has to be set before anything is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    start_up(argc, argv);
    // The loop has no exit, so a restart of the pipeline is simply the next pass in the same
    // process.
    for (;;) pipeline_pass();
}

/*
 * Binds the slots of the status table to the program's own reader functions and keeps the table in
 * force behind a mutex. Callers get a shared pointer to a constant table, while installing or
 * resetting only swaps the pointer. A caller that holds a table therefore keeps it whole and
 * alive, even if another is installed meanwhile. The program's own table is built once, on the
 * first request that finds no other installed, and is then reused.
 */
#include "api/status_sources.h"

#include <memory>
#include <mutex>

#include "core/file_utils.h"
#include "core/runtime_stats.h"
#include "core/time_utils.h"
#include "device/dhcp_leases.h"
#include "device/modem.h"
#include "device/ping_check.h"
#include "device/system_readings.h"
#include "device/wifi.h"
#include "media/input_monitors.h"
#include "outputs/muxer_manager.h"
#include "outputs/record_disk.h"

status_sources program_status_sources() {
    status_sources s;
    s.runtime = [] { return uptime_text(); };
    s.systime = [] { return local_time_text(); };
    s.buildtime = build_time_text;
    s.cpu_usage = cpu_usage;
    s.ps_temperature = ps_temperature_raw;
    s.remote_temperature = remote_temperature_raw;
    s.pl_temperature = pl_temperature_raw;
    s.meminfo = [](uint32_t& free_kb, uint32_t& total_kb) { read_meminfo(free_kb, total_kb); };
    s.disk_total_mb = disk_total_mb;
    s.disk_free_mb = disk_free_mb;
    s.ping_status = ping_status_value;
    s.read_file = [](const std::string& path) { return read_file(path); };
    s.modem_status = [](modem_state& m) {
        modem_status(m.mode, m.signal, m.ndis_state, m.online_seconds, m.cme_error);
    };
    s.modem_imei = modem_imei;
    s.modem_traffic = [](uint32_t& received_kb, uint32_t& sent_kb) {
        // The reader counts in 64 bits and the table in 32, so the casts keep the low half:
        // 4294967297 KiB is passed on as 1.
        uint64_t in = 0, out = 0;
        ::modem_traffic(in, out);
        received_kb = static_cast<uint32_t>(in);
        sent_kb = static_cast<uint32_t>(out);
    };
    s.modem_address = [] { return dhcp_lease_monitor::instance().modem_address(); };
    s.modem_gateway = [] { return dhcp_lease_monitor::instance().modem_gateway(); };
    s.wifi_status = [](wifi_station_state& w) {
        wifi_status(w.state, w.ssid, w.ip, w.freq, w.level, w.generation, w.ieee80211ac);
    };
    s.pts_status = [](int stream, uint32_t& fps100, int& stable) { stats_pts_status(stream, fps100, stable); };
    s.video_bitrate = stats_video_bitrate;
    s.sdi_crc_errors = read_sdi_rx_control;
    s.rtmp_status = muxer_manager::rtmp_status;
    s.srt_status = muxer_manager::srt_status;
    s.hls_publish_status = muxer_manager::hls_publish_status;
    return s;
}

namespace {
std::mutex sources_mutex;
std::shared_ptr<const status_sources> installed;

std::shared_ptr<const status_sources> program_table() {
    static const std::shared_ptr<const status_sources> table =
        std::make_shared<const status_sources>(program_status_sources());
    return table;
}
}  // namespace

std::shared_ptr<const status_sources> current_status_sources() {
    std::lock_guard<std::mutex> g(sources_mutex);
    // A null `installed` means the program's own table, so no set-up call is needed before the
    // first read.
    return installed ? installed : program_table();
}

void set_status_sources(const status_sources& sources) {
    std::lock_guard<std::mutex> g(sources_mutex);
    // Copies the caller's table into a new object instead of changing the old one, which other
    // threads may still be reading without the lock.
    installed = std::make_shared<const status_sources>(sources);
}

void reset_status_sources() {
    std::lock_guard<std::mutex> g(sources_mutex);
    installed.reset();
}

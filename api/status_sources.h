// Where the status document reads the figures that other parts of the
// program own. The program's own readers are installed by default; a test
// installs its own table to fix every figure.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct wifi_station_state {
    std::string state, ssid, ip, freq, level, generation, ieee80211ac;
};

struct modem_state {
    std::string mode;
    uint32_t signal = 0, ndis_state = 0, online_seconds = 0, cme_error = 0;
};

struct status_sources {
    std::function<std::string()> runtime;   // uptime_text
    std::function<std::string()> systime;   // local_time_text
    std::function<std::string()> buildtime;
    std::function<int()> cpu_usage;
    std::function<int()> ps_temperature, remote_temperature, pl_temperature;
    std::function<void(uint32_t& free_kb, uint32_t& total_kb)> meminfo;
    std::function<uint32_t()> disk_total_mb, disk_free_mb;
    std::function<int()> ping_status;
    // Whole content of a file ("" when absent): the DHCP lease files.
    std::function<std::string(const std::string& path)> read_file;
    std::function<void(modem_state&)> modem_status;
    std::function<std::string()> modem_imei;
    // usb0's byte counters as last sampled, KiB.
    std::function<void(uint32_t& received_kb, uint32_t& sent_kb)> modem_traffic;
    std::function<std::string()> modem_address, modem_gateway;
    std::function<void(wifi_station_state&)> wifi_status;
    std::function<void(int stream, uint32_t& fps100, int& stable)> pts_status;
    std::function<uint32_t(int stream)> video_bitrate;
    std::function<int32_t()> sdi_crc_errors;
    std::function<int(int stream)> rtmp_status, srt_status;
    std::function<std::string(int stream)> hls_publish_status;
};

// The program's own readers.
status_sources program_status_sources();
// The table the status document reads: the program's own until a test
// installs another; reset_status_sources brings the program's back.
std::shared_ptr<const status_sources> current_status_sources();
void set_status_sources(const status_sources& sources);
void reset_status_sources();

// The build's date and time: "Mmm dd yyyy hh:mm:ss".
std::string build_time_text();

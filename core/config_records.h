// Configuration store: the records and their process-wide instances.
// (First cut with the fields start-up needs; the full records follow.)
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

struct stream_config {
    uint32_t rtmp_publish_enable = 0;
};

struct group_config {
    stream_config streams[2];
};

struct system_config {
    int32_t option_http_port = 80;  // runtime: "-p"
    uint32_t watchdog_enable = 1;   // runtime: "-w"
    uint32_t kick_all = 0;
    int32_t time_zone = 0;
    uint32_t dhcp_enable = 0;
    std::string ip;
};

group_config& config_group(int index = 0);
// Stream by stream index (input * 2 + stream).
stream_config& config_stream(int stream_index);
system_config& config_system();

void config_set_defaults();
int config_load();
void config_normalize();
int config_save();

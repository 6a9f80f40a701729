#include "core/config_records.h"

#include "core/settings_paths.h"

group_config& config_group(int) {
    static group_config g;
    return g;
}

stream_config& config_stream(int stream_index) {
    // Stream i is position i % 2 of group i / 2; there is one group.
    return config_group(0).streams[stream_index > 0 ? stream_index % 2 : 0];
}

system_config& config_system() {
    static system_config s;
    return s;
}

std::string config_directory() { return settings_file_paths().settings_dir; }

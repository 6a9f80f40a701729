#include "core/config_records.h"

#include <stdio.h>

group_config& config_group(int) {
    static group_config g;
    return g;
}

stream_config& config_stream(int i) { return config_group(i / 2).streams[i % 2]; }

system_config& config_system() {
    static system_config s;
    return s;
}

void config_set_defaults() {}
int config_load() {
    puts("placeholder: config_load");
    return 0;
}
void config_normalize() {}
int config_save() { return 0; }

#pragma once
#include <cstdint>

// Start-up hook after the recording disk check: returns its argument.
int tty_startup_hook(int record_disk_result);
// Advanced-settings hook: returns its argument.
int tty_config_hook(int value);
// Serial-command learning: type 1 selects `slot` for learning (0), type 2
// reads the selected slot's state (-1 for another slot); a slot above 19
// gives -1, any other type 0.
int tty_cmd_request(uint32_t type, uint32_t slot);

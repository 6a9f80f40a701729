#pragma once

// Start-up hook after the recording disk check: returns its argument.
int tty_startup_hook(int record_disk_result);

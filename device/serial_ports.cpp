#include "device/serial_ports.h"

int tty_startup_hook(int record_disk_result) { return record_disk_result; }

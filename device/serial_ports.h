// Serial ports: the modem's AT port and the auxiliary UART, one reader
// thread per opened port, writes, and the serial-command request.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "device/tty_settings.h"

// Routing modes of a port's received bytes.
enum tty_mode : int32_t {
    tty_mode_modem = 0,     // to the modem's reader
    tty_mode_callback = 1,  // to the byte callback
    tty_mode_drop = 2,      // read and dropped
};

using tty_byte_callback = void (*)(uint8_t byte);

// Port 0: the modem (/dev/ttyUSB0), its bytes to `reader` (modem_feed_byte).
// Port 1: the auxiliary port, mode 1 on /dev/ttyAMA2 or mode 2 on
// /dev/ttyAMA3. Port 2 is not used. Opening a port that is open closes it
// first; a port whose open failed gets a reader that ends at once. Nothing in
// the program opens port 1 yet: no feature of the appliance uses the
// auxiliary UART.
void open_modem_tty(tty_byte_callback reader);
void open_aux_tty_ama2();
void open_aux_tty_ama3();

// Bytes written (write's result), 0 when the port is not open or the index
// is outside 0..2.
long tty_write(int port, const void* bytes, size_t length);
long modem_tty_write(const void* bytes, size_t length);
long aux_tty_write(const void* bytes, size_t length);
// 0x10, 0x20, 0x30 to port 1, one at a time with 1 ms after each.
void aux_tty_send_test_bytes();

void tty_route_byte(int32_t mode, uint8_t byte);
void set_tty_byte_callback(tty_byte_callback callback);
void tty_default_callback(uint8_t byte);

// The port's descriptor, -1 while it is not open.
int tty_port_fd(int port);
// Stops and joins each reader, then closes its descriptor (last port first).
// The program never calls it: its process only ends by a signal or a reboot,
// where the kernel closes the ports; tests use it to start from closed ports.
void close_tty_ports();

// Start-up hook after the recording disk check: returns its argument.
int tty_startup_hook(int record_disk_result);
// Advanced-settings hook: returns its argument.
int tty_config_hook(int value);
// Serial-command learning: type 1 selects `slot` for learning (0), type 2
// reads the selected slot's state (-1 for another slot); a slot above 19
// gives -1, any other type 0.
int tty_cmd_request(uint32_t type, uint32_t slot);

// The monitors of the two video inputs: each one keeps its input's lock flag,
// lock LED and capture format in the configuration store current and asks
// for a pipeline restart when a stream encodes the input that changed.
// Started once from main (HDMI first); they run until the process ends.
#pragma once
#include <cstdint>

// HDMI: the IT66021 receiver driver's reports on a netlink socket.
void start_it66021_monitor();
// SDI: the FPGA's SDI receiver, through its V4L2 sub-device events.
void start_uhdsdi_monitor();
// The SDI receiver's CRC error count (upper 16 bits of control 0x0098ca06,
// signed); 0 when the sub-device cannot be opened or read.
int32_t read_sdi_rx_control();

// The diagnostic commands of "/debug": a file's content, dmesg, lsusb,
// ifconfig, route and one ping; nothing else can be reached.
#pragma once
#include <cstddef>
#include <string>

// The body for the "cmd" and "file" parameters; empty for anything refused.
std::string debug_command_output(const std::string& cmd, const std::string& file);

// Up to `limit` bytes of a regular file into `out`. Anything else (a device,
// FIFO, socket or directory) is never opened: opening the watchdog device
// arms it and a FIFO would block the server. False when not read.
bool read_regular_file(const std::string& path, size_t limit, std::string& out);

// "ping <host>" with one blank and a host of letters, digits, '-' and '.',
// starting with a letter or digit (never an option), at most 253 long.
bool debug_ping_host(const std::string& cmd, std::string& host);

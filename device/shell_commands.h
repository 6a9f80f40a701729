// Running shell commands and the reboot sequence. Every command goes through
// the command-runner seam (platform/command_runner.h).
#pragma once
#include <sys/types.h>

#include <string>

// popen: appends the command's standard output to `out`; the pclose status,
// -1 (and `out` unchanged) when the command cannot be started.
int read_command_output(const std::string& command, std::string& out);
// Starts the command through the shell without waiting; its process id or -1.
pid_t run_detached(const std::string& command);
void stop_wifi_services();
void reboot_device();
void restart_device();

// Command line: "-p" HTTP port, "-w" watchdog switch.
#pragma once

extern const char* const encoderd_version;

void usage(const char* program);
// Stores the options in the runtime fields of system_config; prints the usage
// and exits with status 1 on a bad option. Returns the watchdog switch.
int parse_options(int argc, char** argv);

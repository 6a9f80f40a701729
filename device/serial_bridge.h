// Remote access: the serial-over-TCP bridge of /dev/ttyAMA1, the frp client
// and telnetd. Whether a daemon runs is judged from the process list at every
// check; nothing is kept in the program.
#pragma once
#include <string>

// "./remserial ..." in its server or client form, printed and run.
void start_remserial();
// Every ten seconds: starts the bridge again when the process list has none.
int check_remserial();
// <dir>frpc.ini from the template <dir>frpc.txt, mode 0600.
void write_frpc_ini();
void start_frpc();
// Every ten seconds while frp_enable is set.
int check_frpc();
// At start-up: telnetd by telnetd_enable.
int apply_telnetd();
void start_telnetd();
void stop_telnetd();

// Where the frp template and configuration live; "/tmpbox/" unless a test
// points it elsewhere.
std::string remote_access_directory();
void set_remote_access_directory(const std::string& dir);

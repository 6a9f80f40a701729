// The busybox DHCP client of an interface, and where it and its script keep
// their files.
#pragma once
#include <sys/types.h>

#include <string>

// "/tmpbox/" unless a test points it elsewhere: the client's pid files and
// the lease files its script writes.
std::string lease_directory();
void set_lease_directory(const std::string& dir);

// Starts "/sbin/udhcpc" for the interface (no shell between); its pid.
pid_t start_udhcpc(const char* interface_name);
// The pid in "<dir>pid_<if>"; 0 when missing, empty or not a plain number.
pid_t read_udhcpc_pid(const char* interface_name);
// Kills the interface's client, only when the pid names a running "udhcpc".
void stop_udhcpc(const char* interface_name);

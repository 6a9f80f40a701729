/*
 * Starts the DHCP client of an interface and later stops it by way of its pid file. Both sides
 * build the same path, the lease directory plus "pid_" and the interface name, so the directory
 * must not change between start and stop. A pid from the file is used only after its digits and
 * the process name have been checked.
 */
#include "device/udhcpc.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "core/config_records.h"
#include "core/file_utils.h"
#include "platform/command_runner.h"

namespace {

std::mutex& dir_lock() {
    // A function-local static is built on first use, so it is ready even for a caller that runs
    // during static initialization.
    static std::mutex m;
    return m;
}

std::string& dir_slot() {
    static std::string d = "/tmpbox/";
    return d;
}

}  // namespace

std::string lease_directory() {
    std::lock_guard<std::mutex> g(dir_lock());
    return dir_slot();
}

void set_lease_directory(const std::string& dir) {
    std::lock_guard<std::mutex> g(dir_lock());
    dir_slot() = dir.empty() ? "/tmpbox/" : dir;
}

pid_t start_udhcpc(const char* interface_name) {
    const std::string name = interface_name, dir = lease_directory();
    const std::string host = "hostname:" + config_system().hostname.get();
    std::vector<std::string> argv = {"/sbin/udhcpc", "-i", name, "-s", dir + "udhcpc.script",
                                     "-p", dir + "pid_" + name, "-x", host};
    // Printed as the shell line it replaces; the host name reaches the
    // client as one argument, whatever it holds.
    printf("/sbin/udhcpc -i %s -s %sudhcpc.script -p %spid_%s -x \"%s\"\n", name.c_str(), dir.c_str(), dir.c_str(),
           name.c_str(), host.c_str());
    return commands()->detach_argv(argv);
}

pid_t read_udhcpc_pid(const char* interface_name) {
    std::string path = lease_directory() + "pid_" + interface_name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[33];
    ssize_t n = read(fd, text, 32);
    close(fd);
    if (n <= 0) return 0;
    // A plain decimal number, optionally followed by a line end: "-1" or
    // "12abc" must never reach kill.
    ssize_t end = n;
    // The line feed goes first and the carriage return second, so an ending of "\r\n" is removed
    // whole.
    if (end > 0 && text[end - 1] == '\n') --end;
    if (end > 0 && text[end - 1] == '\r') --end;
    // Nine digits at most keep the sum within a 32-bit pid_t; 999999999 still fits.
    if (end == 0 || end > 9) return 0;
    pid_t pid = 0;
    for (ssize_t i = 0; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        pid = pid * 10 + (text[i] - '0');
    }
    return pid;
}

void stop_udhcpc(const char* interface_name) {
    pid_t pid = read_udhcpc_pid(interface_name);
    if (pid == 0) return;
    // The pid file can outlive its process and the number can be given to another one, so the
    // kernel's name for it is compared, including the line feed that ends comm.
    std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
    if (pid <= 1 || comm != "udhcpc\n") {
        printf("network: process %d is not the DHCP client of %s; not killed\n", static_cast<int>(pid), interface_name);
        return;
    }
    printf("kill -9 %d\n", static_cast<int>(pid));
    commands()->send_signal(pid, SIGKILL);
}

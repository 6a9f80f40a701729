/*
 * Passes shell commands to the shared runner and holds the reboot sequence: Wi-Fi services are
 * stopped first, then file data is synced, and the reboot is started last.
 */
#include "device/shell_commands.h"

#include <errno.h>
#include <time.h>

#include "platform/command_runner.h"

int read_command_output(const std::string& command, std::string& out) {
    return commands()->capture(command, out);
}

pid_t run_detached(const std::string& command) { return commands()->detach(command); }

void stop_wifi_services() {
    auto runner = commands();
    runner->run("killall udhcpd");
    runner->run("killall hostapd");
    runner->run("killall wpa_supplicant");
    runner->run("rm /tmpbox/wlan0_dhcp_ip");
    struct timespec left = {0, 200 * 1000 * 1000};
    // nanosleep stores the unslept time back into left, so a signal does not shorten the 200 ms
    // pause.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void reboot_device() {
    stop_wifi_services();
    auto runner = commands();
    runner->run("sync");
    runner->run("ls /");
    runner->run("reboot&");
}

void restart_device() { reboot_device(); }

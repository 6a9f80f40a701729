#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <cctype>
#include <fstream>

#include "core/config_records.h"
#include "device/shell_commands.h"
#include "device/time_clock.h"
#include "platform/command_runner.h"

namespace {

std::string g_proc_root = "/proc";

std::string process_name(long pid) {
    std::ifstream in(g_proc_root + "/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

void set_ntpd_proc_root(const std::string& root) { g_proc_root = root.empty() ? "/proc" : root; }

bool ntp_server_acceptable(const std::string& server) {
    // Never an option of ntpd: a host name does not begin with '-'.
    if (server.empty() || server[0] == '-') return false;
    for (char c : server)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
    return true;
}

void kill_ntpd() {
    std::string out;
    read_command_output("ps | grep 'ntpd' | grep -v 'grep'", out);
    printf("ps_result:\n%s\n", out.c_str());
    if (out.size() <= 20) return;
    // Every listed daemon goes, so exactly one runs after the restart; a
    // line that is not an ntpd process (an editor on ntpd.conf) is left alone.
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        const char* p = line.c_str();
        while (isspace(static_cast<unsigned char>(*p))) ++p;
        char* stop = nullptr;
        long pid = strtol(p, &stop, 10);
        if (stop == p || pid <= 1 || process_name(pid) != "ntpd") continue;
        printf("kill -9 %ld\n", pid);
        commands()->send_signal(static_cast<pid_t>(pid), SIGKILL);
    }
}

int restart_ntpd() {
    auto& sys = config_system();
    if (!sys.ntp_enable) return 0;
    const std::string server = sys.ntp_server.get();
    kill_ntpd();
    if (!ntp_server_acceptable(server)) {
        printf("ntp_server is not a host name or an IPv4 address; ntpd not started\n");
        return -1;
    }
    return commands()->run("ntpd -p " + server + " &");
}

/*
 * Starts the remote-access daemons that the configuration asks for, using shell commands. The two
 * periodic checks share one path: leave when the feature is off, leave when the process list shows
 * the daemon, otherwise kill by name and start again. For frpc, a start first writes the ini file
 * that the command line then points to. The directory is the only state kept here, and it is
 * copied out under a mutex so that no lock is held during file work or while a command runs.
 */
#include "device/serial_bridge.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "core/config_records.h"
#include "core/file_utils.h"
#include "device/shell_commands.h"
#include "platform/command_runner.h"

namespace {

std::mutex g_dir_lock;
std::string g_dir = "/tmpbox/";

// A host name or dotted address: letters, digits, '.' and '-', not starting
// with '-' (the daemon would take it for an option).
bool usable_host(const std::string& host) {
    // 253 characters is the longest a DNS name can be in text form.
    if (host.empty() || host.size() > 253 || host[0] == '-') return false;
    // The unsigned char matters: isalnum is undefined for the negative values a plain char can
    // hold.
    for (unsigned char c : host)
        if (!isalnum(c) && c != '.' && c != '-') return false;
    return true;
}

void print_and_run(const std::string& command) {
    printf("%s\n", command.c_str());
    commands()->run(command);
}

// True when the process list shows the daemon (more than 20 characters).
bool daemon_listed(const char* name) {
    // The second grep drops the pipeline's own grep line, which contains the name too. The match
    // covers the whole line, so a process that merely has the name among its arguments also
    // counts. When ps cannot be started, out stays empty and the daemon counts as absent.
    std::string out;
    read_command_output(std::string("ps | grep '") + name + "' | grep -v 'grep'", out);
    return out.size() > 20;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a value that itself contains the placeholder
    // cannot make the loop run forever.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

std::string remote_access_directory() {
    std::lock_guard<std::mutex> g(g_dir_lock);
    return g_dir;
}

void set_remote_access_directory(const std::string& dir) {
    std::lock_guard<std::mutex> g(g_dir_lock);
    g_dir = dir.empty() ? "/tmpbox/" : dir;
}

void start_remserial() {
    system_config& sys = config_system();
    const int mode = sys.remserial_server_mode;
    const std::string remote = sys.remserial_remote_server.get();
    const std::string speed = " -s \"" + std::to_string(static_cast<int>(sys.remserial_baudrate.load())) + " raw\"";
    const std::string port = std::to_string(static_cast<int>(sys.remserial_tcp_port.load()));
    // Mode 0 is the client form, but only with a remote host set; an empty host falls through to
    // the server form below. With host "bridge-host", port 23000 and 115200 baud the line becomes:
    // ./remserial -r bridge-host -p 23000 -s "115200 raw" /dev/ttyAMA1 &
    if (mode == 0 && !remote.empty()) {
        if (!usable_host(remote)) {
            printf("remserial: remserial_remote_server is no host name or IPv4 address; not started\n");
            return;
        }
        print_and_run("./remserial -r " + remote + " -p " + port + speed + " /dev/ttyAMA1 &");
    } else {
        print_and_run("./remserial -p " + port + speed + " /dev/ttyAMA1 &");
    }
}

int check_remserial() {
    // Mode -1 switches the bridge off; this only stops restarts and does not end a running one.
    if (config_system().remserial_server_mode == -1) return 0;
    if (daemon_listed("remserial")) return 0;
    commands()->run("killall remserial");
    start_remserial();
    return 0;
}

void write_frpc_ini() {
    system_config& sys = config_system();
    const std::string dir = remote_access_directory();
    std::string text = read_file(dir + "frpc.txt");
    replace_all(text, "%%frp_server_addr%%", sys.frp_server_addr.get());
    replace_all(text, "%%frp_server_port%%", std::to_string(sys.frp_server_port.load()));
    replace_all(text, "%%frp_remote_port%%", std::to_string(sys.frp_remote_port.load()));
    // The template may carry the frp server's token: owner only, also when
    // the file was there before.
    const std::string path = dir + "frpc.ini";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        printf("open file %s failed\n", path.c_str());
        return;
    }
    // The mode given to open applies only when the file is created, so an existing file needs this
    // call.
    fchmod(fd, 0600);
    size_t done = 0;
    // write may accept only part of the text, so the loop continues from the count already done
    // and repeats a call that a signal interrupted.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
}

void start_frpc() {
    // Checked before the ini file is touched, so a rejected address leaves the previous file as it
    // was.
    if (!usable_host(config_system().frp_server_addr.get())) {
        printf("frpc: frp_server_addr is no host name or IPv4 address; not started\n");
        return;
    }
    write_frpc_ini();
    const std::string dir = remote_access_directory();
    print_and_run(dir + "frpc -c " + dir + "frpc.ini &");
}

int check_frpc() {
    if (!config_system().frp_enable) return 0;
    if (daemon_listed("frpc")) return 0;
    commands()->run("killall frpc");
    start_frpc();
    return 0;
}

void start_telnetd() { commands()->run("telnetd &"); }
void stop_telnetd() { commands()->run("killall telnetd"); }

int apply_telnetd() {
    if (config_system().telnetd_enable)
        start_telnetd();
    else
        stop_telnetd();
    return 0;
}

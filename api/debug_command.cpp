/*
 * Produces the text for a diagnostic request by matching the command against fixed words or the
 * ping form. File content and command output are gathered into one string, and an unknown command
 * leaves it empty.
 */
#include "api/debug_command.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "device/shell_commands.h"

namespace {
constexpr size_t debug_file_limit = 1 << 20;
constexpr size_t host_name_limit = 253;
}  // namespace

bool read_regular_file(const std::string& path, size_t limit, std::string& out) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // O_NONBLOCK keeps the open from hanging if the path has become a FIFO since the stat;
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // The path may have been replaced between the two looks.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    std::string text;
    char chunk[16384];
    while (text.size() < limit) {
        // The last read is cut to what the limit leaves: with 20000, a full chunk of 16384 is
        // followed by at most 3616.
        size_t want = std::min(sizeof chunk, limit - text.size());
        ssize_t n = read(fd, chunk, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    // `out` changes only here, so a refused path leaves it as it was.
    out.swap(text);
    return true;
}

bool debug_ping_host(const std::string& cmd, std::string& host) {
    if (cmd.compare(0, 5, "ping ") != 0) return false;
    host = cmd.substr(5);
    if (host.empty() || host.size() > host_name_limit) return false;
    if (!std::isalnum(static_cast<unsigned char>(host[0]))) return false;
    // The host becomes part of a command line, so blanks and shell characters must not pass.
    for (unsigned char c : host)
        if (!std::isalnum(c) && c != '-' && c != '.') return false;
    return true;
}

std::string debug_command_output(const std::string& cmd, const std::string& file) {
    std::string body;
    if (cmd == "cat") {
        read_regular_file(file, debug_file_limit, body);
    } else if (cmd == "dmesg" || cmd == "lsusb" || cmd == "ifconfig" || cmd == "route") {
        read_command_output(cmd, body);
    } else {
        std::string host;
        if (debug_ping_host(cmd, host)) read_command_output("ping -w 1 -W 1 -c 1 " + host, body);
    }
    return body;
}

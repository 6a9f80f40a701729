/*
 * Loads and stores whole files as strings, cuts text into lines, and answers where eth0 and the
 * program itself are. The two eth0 getters share lease_value, which asks config_system() first and
 * reads a small text file when DHCP is on. The program directory comes from /proc/self/exe and is
 * kept after the first successful lookup.
 */
#include "core/file_utils.h"

#include <stdio.h>
#include <unistd.h>

#include <mutex>

#include "core/config_records.h"

std::string read_file(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rbe");
    if (!f) return out;
    char chunk[1024];
    for (;;) {
        // A short count means end of file or a read error, so a file of exactly 1024 bytes takes a
        // second pass that appends nothing.
        size_t n = fread(chunk, 1, sizeof chunk, f);
        out.append(chunk, n);
        if (n < sizeof chunk) break;
    }
    fclose(f);
    return out;
}

bool write_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wbe");
    if (!f) {
        printf("open file %s failed\n", path.c_str());
        return false;
    }
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // Closing flushes the stdio buffer, so a full disk may show up only here although fwrite took
    // all the bytes.
    if (fclose(f) != 0) ok = false;
    return ok;
}

void split_text_lines(const char* text, uint32_t length, std::vector<std::string>& lines) {
    uint32_t start = 0;
    for (uint32_t i = 0; i < length; ++i) {
        if (text[i] != '\n') continue;
        uint32_t end = i;
        // The test against start keeps an empty line from inspecting the byte of the line before
        // it.
        if (end > start && text[end - 1] == '\r') --end;
        lines.emplace_back(text + start, end - start);
        start = i + 1;
    }
    // Text after the last '\n' is a line too: "a\r\nb" gives "a" and "b", while a closing '\n'
    // adds no empty line.
    if (start < length) {
        uint32_t end = length;
        if (text[end - 1] == '\r') --end;
        lines.emplace_back(text + start, end - start);
    }
}

namespace {

// The fallback stands in when DHCP is off and when the file is absent, empty or holds nothing but
// line ends.
std::string lease_value(const char* path, const std::string& fallback) {
    if (!config_system().dhcp_enable) return fallback;
    std::string v = read_file(path);
    std::string clean;
    for (char c : v)
        if (c != '\r' && c != '\n') clean += c;
    return clean.empty() ? fallback : clean;
}

}  // namespace

std::string eth0_dhcp_address() {
    return lease_value("/tmpbox/eth0_dhcp_ip", config_system().ip);
}

std::string eth0_dhcp_gateway() {
    if (!config_system().dhcp_enable) return "0.0.0.0";
    return lease_value("/tmpbox/eth0_dhcp_route", "0.0.0.0");
}

std::string program_directory() {
    static std::mutex lock;
    static std::string cached;
    std::lock_guard<std::mutex> g(lock);
    if (!cached.empty()) return cached;
    char path[1024];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    // readlink writes no terminator, and a result that fills the buffer may be cut short, so n
    // must stay below 1024.
    if (n > 0 && n < static_cast<ssize_t>(sizeof path)) {
        path[n] = '\0';
        std::string p(path, static_cast<size_t>(n));
        size_t slash = p.rfind('/');
        if (slash != std::string::npos) {
            cached = p.substr(0, slash + 1);
            return cached;
        }
    }
    puts("get_exe_path err");
    char cwd[512];
    if (!getcwd(cwd, sizeof cwd)) return "";
    return cwd;
}

/*
 * Turns name server addresses into resolver lines and writes them to a path that can be moved.
 * Both writers build their text with resolv_conf_text, which drops invalid addresses.
 */
#include "device/resolv_conf.h"

#include <stdio.h>

#include <mutex>

#include "core/config_checks.h"
#include "core/file_utils.h"
#include "device/ethernet.h"

namespace {

std::mutex& path_lock() {
    static std::mutex m;
    return m;
}

std::string& path_slot() {
    static std::string p = "/etc/resolv.conf";
    return p;
}

std::string resolv_path() {
    // Held only while the path is copied, not during the file write.
    std::lock_guard<std::mutex> g(path_lock());
    return path_slot();
}

void write_resolver_file(const std::string& text) {
    printf("%s", text.c_str());
    // Opening truncates the file, so a list without valid servers leaves it empty.
    FILE* f = fopen(resolv_path().c_str(), "wbe");
    if (!f) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

}  // namespace

void set_resolv_conf_path(const std::string& path) {
    std::lock_guard<std::mutex> g(path_lock());
    path_slot() = path.empty() ? "/etc/resolv.conf" : path;
}

std::string resolv_conf_text(const std::vector<std::string>& servers) {
    std::string text;
    for (const std::string& s : servers) {
        // The check gets a copy; the line carries the server exactly as given.
        std::string v = s;
        if (check_ipv4(v)) text += "nameserver " + s + "\n";
    }
    return text;
}

void write_resolv_conf(const std::vector<std::string>& servers) { write_resolver_file(resolv_conf_text(servers)); }

void write_static_resolv_conf(const std::string& first, const std::string& second) {
    // An empty first server leaves the file alone even if a second is set, while an invalid first
    // one still lets the second be written.
    if (first.empty()) return;
    std::vector<std::string> servers;
    if (usable_ipv4("dns0", first)) servers.push_back(first);
    if (!second.empty() && usable_ipv4("dns1", second)) servers.push_back(second);
    write_resolver_file(resolv_conf_text(servers));
}

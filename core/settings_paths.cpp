/*
 * Keeps one process-wide pair of directories behind a mutex and hands out copies, so a caller's
 * paths stay consistent while another thread replaces them.
 */
#include "core/settings_paths.h"

#include <mutex>

namespace {

std::mutex& paths_lock() {
    static std::mutex m;
    return m;
}

settings_paths& paths() {
    static settings_paths p;
    return p;
}

}  // namespace

settings_paths settings_file_paths() {
    std::lock_guard<std::mutex> g(paths_lock());
    return paths();
}

void set_settings_file_paths(const settings_paths& p) {
    std::lock_guard<std::mutex> g(paths_lock());
    paths() = p;
}

// The old paths are copied before the body replaces them; nested guards must end in reverse order.
scoped_settings_paths::scoped_settings_paths(const settings_paths& p) : previous_(settings_file_paths()) {
    set_settings_file_paths(p);
}

scoped_settings_paths::~scoped_settings_paths() { set_settings_file_paths(previous_); }

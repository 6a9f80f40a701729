/*
 * Holds one process-wide directory string behind a mutex and hands out copies, so callers never
 * keep a reference that a later change could alter. Path checks and cleaning each work on one such
 * copy.
 */
#include "outputs/fmp4_dir.h"

#include <stdio.h>

#include <filesystem>
#include <mutex>

#include "outputs/http_stream_buffers.h"

namespace {
std::mutex dir_lock;
// Call with dir_lock held, since it returns a reference to the shared string.
std::string& dir_value() {
    static std::string d = "/tmpbox/fmp4/";
    return d;
}
}  // namespace

std::string fmp4_dir() {
    std::lock_guard<std::mutex> g(dir_lock);
    return dir_value();
}

void set_fmp4_dir(const std::string& dir) {
    std::lock_guard<std::mutex> g(dir_lock);
    // "/a/b" becomes "/a/b/". The empty test comes first because back() needs a character.
    dir_value() = dir.empty() || dir.back() == '/' ? dir : dir + "/";
}

bool fmp4_path_allowed(const std::string& path) {
    const std::string dir = fmp4_dir();
    if (path.compare(0, dir.size(), dir) != 0) return false;
    const std::string name = path.substr(dir.size());
    return !name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos;
}

// Removes the regular files of the directory (never a shell command: the
// directory holds only what the HLS output wrote).
void clean_fmp4_dir() {
    const std::string dir = fmp4_dir();
    printf("rm %s*\n", dir.c_str());
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate error code keeps one file's failure from ending the loop.
        std::error_code fec;
        if (!std::filesystem::is_directory(it->symlink_status(fec))) std::filesystem::remove(it->path(), fec);
    }
}

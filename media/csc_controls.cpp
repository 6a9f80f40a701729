/*
 * Finds the scaler node of a capture chain by running media-ctl and sets picture controls on it by
 * running yavta. A path taken from the tool's output is trimmed and checked character by character
 * before cached_subdev_path keeps it in a map guarded by one mutex. set_csc_controls picks the
 * media device and entity by chain, then sends its five values one command at a time.
 */
#include "media/csc_controls.h"

#include <stdio.h>

#include <map>
#include <mutex>
#include <utility>

#include "platform/command_runner.h"

namespace {

std::mutex& cache_lock() {
    static std::mutex lock;
    return lock;
}

std::map<std::pair<int, std::string>, std::string>& cache() {
    static std::map<std::pair<int, std::string>, std::string> paths;
    return paths;
}

// A slash, dot, quote or space fails, so "/dev/../x" or a text of several words is refused by
// subdev_path_acceptable.
bool node_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

void find_subdev_path(int media, std::string& path, const char* entity) {
    char command[256];
    snprintf(command, sizeof(command), "media-ctl -d /dev/media%d -e %s", media, entity);
    commands()->capture(command, path);
    const char* blanks = " \t\n\v\f\r";
    size_t end = path.find_last_not_of(blanks);
    // Output of blanks alone has no last character to keep and is erased from 0, which leaves an
    // empty path; "/dev/v4l-subdev3\n" loses its line end.
    path.erase(end == std::string::npos ? 0 : end + 1);
    path.erase(0, path.find_first_not_of(blanks));
}

bool subdev_path_acceptable(const std::string& path) {
    const std::string prefix = "/dev/";
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
    for (size_t i = prefix.size(); i < path.size(); ++i)
        if (!node_character(path[i])) return false;
    return true;
}

bool lookup_subdev_path(int media, std::string& path, const char* entity) {
    path.clear();
    find_subdev_path(media, path, entity);
    if (subdev_path_acceptable(path)) return true;
    // The text goes into shell lines and open(): only a device node is used.
    printf("no sub-device for %s: %s\n", entity, path.c_str());
    path.clear();
    return false;
}

std::string cached_subdev_path(int media, const char* entity) {
    // The encode workers, the web server and the monitors ask concurrently.
    std::lock_guard<std::mutex> guard(cache_lock());
    // The entry is created empty and filled through the reference, so an empty string means "not
    // found yet". The lock stays held while media-ctl runs, so other callers wait for the result
    // instead of starting the same look-up.
    std::string& path = cache()[{media, entity}];
    if (path.empty()) lookup_subdev_path(media, path, entity);
    return path;
}

void reset_subdev_path_cache() {
    std::lock_guard<std::mutex> guard(cache_lock());
    cache().clear();
}

int write_subdev_control(const std::string& device, const char* control, uint32_t value) {
    if (value > 100) value = 100;
    return commands()->run("yavta --no-query -w '" + std::string(control) + " " + std::to_string(value) + "' " +
                           device);
}

int set_csc_controls(int chain, uint32_t brightness, uint32_t contrast, uint32_t red_gain, uint32_t green_gain,
                     uint32_t blue_gain) {
    std::string device =
        chain == 1 ? cached_subdev_path(1, "a0080000.v_proc_ss") : cached_subdev_path(0, "a0040000.v_proc_ss");
    const std::pair<const char*, uint32_t> controls[] = {
        {"0x0098c9a1", brightness}, {"0x0098c9a2", contrast},  {"0x0098c9a3", red_gain},
        {"0x0098c9a4", green_gain}, {"0x0098c9a5", blue_gain},
    };
    int status = 0;
    for (const auto& control : controls) status = write_subdev_control(device, control.first, control.second);
    return status;
}

#include "media/csc_controls.h"

#include <stdio.h>

#include <map>
#include <mutex>
#include <utility>

#include "platform/command_runner.h"

void find_subdev_path(int media, std::string& path, const char* entity) {
    char command[256];
    snprintf(command, sizeof(command), "media-ctl -d /dev/media%d -e %s", media, entity);
    commands()->capture(command, path);
    const char* blanks = " \t\n\v\f\r";
    size_t end = path.find_last_not_of(blanks);
    path.erase(end == std::string::npos ? 0 : end + 1);
    path.erase(0, path.find_first_not_of(blanks));
}

std::string cached_subdev_path(int media, const char* entity) {
    // The encode workers, the web server and the monitors ask concurrently.
    static std::mutex lock;
    static std::map<std::pair<int, std::string>, std::string> paths;
    std::lock_guard<std::mutex> guard(lock);
    std::string& path = paths[{media, entity}];
    if (path.empty()) find_subdev_path(media, path, entity);
    return path;
}

int set_csc_controls(int chain, uint32_t brightness, uint32_t contrast, uint32_t red_gain, uint32_t green_gain,
                     uint32_t blue_gain) {
    std::string device =
        chain == 1 ? cached_subdev_path(1, "a0080000.v_proc_ss") : cached_subdev_path(0, "a0040000.v_proc_ss");
    const std::pair<const char*, uint32_t> controls[] = {
        {"0x0098c9a1", brightness}, {"0x0098c9a2", contrast},  {"0x0098c9a3", red_gain},
        {"0x0098c9a4", green_gain}, {"0x0098c9a5", blue_gain},
    };
    auto runner = commands();
    int status = 0;
    for (const auto& control : controls) {
        uint32_t value = control.second > 100 ? 100 : control.second;
        std::string command = "yavta --no-query -w '" + std::string(control.first) + " " + std::to_string(value) +
                              "' " + device;
        status = runner->run(command);
    }
    return status;
}

// Picture adjustments (brightness, contrast, colour gains) of the first
// scaler stage of a capture chain, set through "yavta", and the sub-device
// look-up through "media-ctl" that they need.
#pragma once
#include <cstdint>
#include <string>

// Sets the five controls of chain 1 (any other value: chain 0), each value
// limited to 100. The status of the last command.
int set_csc_controls(int chain, uint32_t brightness, uint32_t contrast, uint32_t red_gain, uint32_t green_gain,
                     uint32_t blue_gain);
// Writes one control of a sub-device through "yavta", the value limited to
// 100. The command's status.
int write_subdev_control(const std::string& device, const char* control, uint32_t value);

// Appends the sub-device node of `entity` on /dev/media<media> to `path`
// ("media-ctl -e") and trims white space from both ends.
void find_subdev_path(int media, std::string& path, const char* entity);
// A device node as shell lines and open() may take it: "/dev/" and then
// only letters, digits, '-' and '_'.
bool subdev_path_acceptable(const std::string& path);
// Looks the entity up into `path` (emptied first); anything but a device
// node is refused with one printed line and leaves `path` empty.
bool lookup_subdev_path(int media, std::string& path, const char* entity);
// The node of an entity, looked up once it is found; empty (and looked up
// again at the next call) while "media-ctl" names none. Safe from any thread.
std::string cached_subdev_path(int media, const char* entity);
// Forgets every cached node (tests).
void reset_subdev_path_cache();

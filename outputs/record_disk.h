// The recording disk: a USB disk or SD card found with blkid, mounted on
// "/tmpbox/disk/", kept read-only except while a recording runs, measured
// with statfs, and the deletion of its recordings. Mounting, measuring and the
// existence tests go through the disk seam (platform/disk_io.h); shell
// commands through the command seam.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// {device path, filesystem type} in the order blkid printed them.
using fs_type_list = std::vector<std::pair<std::string, std::string>>;

// Start-up (main thread): check_record_disk, then creates the recorder.
int init_record_disk();
void check_record_disk();
void mount_record_disk();
void detect_fs_types(fs_type_list& list);
std::string find_fs_type(const std::string& device, const fs_type_list& list);
int mount_fs(const std::string& device, const fs_type_list& list);
bool is_mount_point(const std::string& dir);
void update_disk_space();
// 0 when there is room, -1 when full (or not measurable).
int check_disk_full();
void drop_vanished_disk();
void unmount_record_disk();
void remount_disk_ro();
void remount_disk_rw();
// 1 when it put the read-only mount back, else 0.
int delete_recordings();
uint32_t disk_total_mb();
uint32_t disk_free_mb();

// Not called by the program; kept for the appliance's tools.
uint32_t path_free_mb(const std::string& path);
uint32_t path_total_mb(const std::string& path);
bool file_exists(const std::string& path);
// umount of the mount point; true on success, nothing else changes.
bool umount_record_dir();

// The mount point, "/tmpbox/disk/" (tests on a PC point it elsewhere).
const std::string& record_disk_dir();
void set_record_disk_dir(const std::string& dir);
// The recorder's own file names: eight digits, '_', six digits, ".ts" or ".mp4".
bool is_recording_name(const std::string& name);

/*
 * Finds, mounts, measures and empties the disk at g_dir. check_record_disk is the way in: a
 * mounted disk is only measured again, otherwise mount_record_disk asks blkid for filesystems and
 * tries the candidates in order. What was found goes into the flags of config_system() (exist,
 * unformat, full, disk_mount, is_usb), which goto_recording reads before a start, and the sizes go
 * into atomics for the getters. A fresh mount is turned read-only at once and stays so until
 * remount_disk_rw.
 */
#include "outputs/record_disk.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "core/config_records.h"
#include "core/file_utils.h"
#include "device/shell_commands.h"
#include "outputs/recorder.h"
#include "platform/command_runner.h"
#include "platform/disk_io.h"

namespace {

// Needs its trailing slash: file names are appended directly.
std::string g_dir = "/tmpbox/disk/";
std::atomic<uint32_t> g_total_mb{0};
std::atomic<uint32_t> g_free_mb{0};
// The mode last asked for; it is set whatever the mount command returned.
std::atomic<bool> g_read_only{true};

struct candidate {
    const char* device;
    int is_usb;
};
// Partitions first; the whole-disk nodes (disks without a partition table)
// last. The appliance's own storage, mmcblk0, is never a candidate.
const candidate k_candidates[] = {
    {"/dev/sda1", 1}, {"/dev/sda2", 1}, {"/dev/mmcblk1p1", 0}, {"/dev/mmcblk1p2", 0}, {"/dev/sda", 1}, {"/dev/mmcblk1", 0},
};

int run(const std::string& command) { return commands()->run(command); }

// Multiplies in 64 bits before dividing: 4096 * 262144 / 1048576 = 1024 MB.
uint32_t mb(uint64_t block_size, uint64_t blocks) { return static_cast<uint32_t>(block_size * blocks / 1048576); }

// On failure the outputs are left untouched, so callers set their own fallback.
bool measure(uint32_t& total, uint32_t& free) {
    struct statfs s;
    if (disks().statfs(g_dir.c_str(), &s) != 0) return false;
    total = mb(s.f_bsize, s.f_blocks);
    // f_bavail leaves out blocks reserved for root, so this can be less than the raw free space.
    free = mb(s.f_bsize, s.f_bavail);
    return true;
}

// Does not check the length; the caller must know that s has from + count characters.
bool digits(const std::string& s, size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

}  // namespace

const std::string& record_disk_dir() { return g_dir; }
void set_record_disk_dir(const std::string& dir) { g_dir = dir; }

int init_record_disk() {
    check_record_disk();
    record_sink(0, nullptr, 0);
    return 0;
}

void check_record_disk() {
    auto& sys = config_system();
    if (is_mount_point(g_dir)) {
        sys.disk_mount = 1;
        sys.exist = 1;
        update_disk_space();
    } else {
        mount_record_disk();
    }
}

// Expects lines such as /dev/sda1: TYPE="vfat", which yields {"/dev/sda1", "vfat"}. Lines without
// a colon or a complete TYPE value are skipped, and so is the appliance's own storage; no output
// leaves the list as it was.
void detect_fs_types(fs_type_list& list) {
    std::string out;
    read_command_output("/sbin/blkid -s TYPE", out);
    if (out.empty()) return;
    std::vector<std::string> lines;
    split_text_lines(out.data(), static_cast<uint32_t>(out.size()), lines);
    for (const std::string& line : lines) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t tag = line.find("TYPE=\"");
        if (tag == std::string::npos) continue;
        // Skips the six characters of TYPE=" to reach the value.
        size_t start = tag + 6;
        size_t end = line.find('"', start);
        if (end == std::string::npos) continue;
        std::string device = line.substr(0, colon), type = line.substr(start, end - start);
        if (!device.empty() && !type.empty() && device.find("/dev/mmcblk0") == std::string::npos)
            list.emplace_back(device, type);
    }
}

std::string find_fs_type(const std::string& device, const fs_type_list& list) {
    for (const auto& p : list)
        if (p.first == device) return p.second;
    return std::string();
}

// 0 means mounted. A device that blkid did not list has no type and fails here without a mount
// attempt, so the candidate table can name devices that are absent.
int mount_fs(const std::string& device, const fs_type_list& list) {
    std::string type = find_fs_type(device, list);
    if (type.empty()) return -1;
    if (type == "ntfs") return run("/tmpbox/ntfs-3g " + device + " " + g_dir);
    return disks().mount(device.c_str(), g_dir.c_str(), type.c_str(), 0, nullptr);
}

void mount_record_disk() {
    auto& sys = config_system();
    // Starts from "no usable disk", so each early way out leaves a start refused. With no
    // filesystem found exist stays 0; with one found but none mounted, exist is 1 and unformat
    // stays 1.
    sys.exist = 0;
    sys.unformat = 1;
    sys.full = 1;
    fs_type_list list;
    detect_fs_types(list);
    if (list.empty()) return;
    sys.exist = 1;
    for (const auto& p : list) printf("%s is %s\n", p.first.c_str(), p.second.c_str());
    for (const candidate& c : k_candidates) {
        // The first candidate that mounts wins; later ones are not tried.
        if (mount_fs(c.device, list) != 0) continue;
        sys.is_usb = c.is_usb;
        sys.disk_mount = 1;
        sys.unformat = 0;
        remount_disk_ro();
        update_disk_space();
        return;
    }
}

bool is_mount_point(const std::string& dir) { return disks().is_mount_point(dir.c_str()); }

void update_disk_space() {
    uint32_t total = 0, free = 0;
    // A failed measurement counts as zero space and therefore as full.
    if (!measure(total, free)) total = free = 0;
    g_total_mb = total;
    g_free_mb = free;
    // Full at 899 MB total or less, or 299 MB free or less; 900 total with 300 free still has
    // room.
    config_system().full = (total <= 899 || free <= 299) ? 1 : 0;
}

// Only ever raises `full`; clearing it is left to update_disk_space, so a disk that filled up
// stays full until it is checked or mounted again.
int check_disk_full() {
    uint32_t total = 0, free = 0;
    if (!measure(total, free)) {
        g_free_mb = 0;
        config_system().full = 1;
        return -1;
    }
    g_free_mb = free;
    if (free > 299) return 0;
    config_system().full = 1;
    return -1;
}

void drop_vanished_disk() {
    if (!is_mount_point(g_dir)) return;
    // Tests the whole-disk node, which covers its partitions: /dev/sda stands for sda1 and sda2 as
    // well.
    const char* node = config_system().is_usb ? "/dev/sda" : "/dev/mmcblk1";
    if (disks().exists(node)) return;
    unmount_record_disk();
}

void unmount_record_disk() {
    // When the umount fails the disk is still mounted, so the flags keep saying so.
    if (disks().umount(g_dir.c_str()) != 0) return;
    config_system().disk_mount = 0;
    config_system().exist = 0;
}

void remount_disk_ro() {
    // Flushes pending writes before the mount turns read-only.
    run("sync");
    run("mount -o remount,ro " + g_dir);
    g_read_only = true;
}

void remount_disk_rw() {
    run("mount -o remount,rw " + g_dir);
    g_read_only = false;
}

bool is_recording_name(const std::string& n) {
    // 20240131_235959.ts or .mp4
    if (n.size() != 18 && n.size() != 19) return false;
    if (!digits(n, 0, 8) || n[8] != '_' || !digits(n, 9, 6)) return false;
    const std::string ext = n.substr(15);
    return ext == ".ts" || ext == ".mp4";
}

int delete_recordings() {
    // Runs the command directly instead of calling remount_disk_rw, so g_read_only still tells
    // which mode to go back to at the end.
    run("mount -o remount,rw " + g_dir);
    // Listed and unlinked here rather than through a shell pipeline: names on
    // a removable disk are outside input and must never become arguments.
    if (DIR* d = opendir(g_dir.c_str())) {
        // Paths are collected first, so the directory does not change while readdir walks it.
        std::vector<std::string> doomed;
        while (struct dirent* e = readdir(d))
            if (is_recording_name(e->d_name)) doomed.push_back(g_dir + e->d_name);
        closedir(d);
        for (const std::string& path : doomed) {
            struct stat st;
            // lstat does not follow links, so a symlink or directory bearing a recording's name is
            // left alone.
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                printf("%s\n", path.c_str());
                unlink(path.c_str());
            }
        }
    }
    run("sync");
    // Writable before the call, as during a recording: the mount must stay writable.
    if (!g_read_only) return 0;
    remount_disk_ro();
    return 1;
}

uint32_t disk_total_mb() { return g_total_mb; }
uint32_t disk_free_mb() { return g_free_mb; }

// 0 also stands for a path that cannot be measured.
uint32_t path_free_mb(const std::string& path) {
    struct statfs s;
    return disks().statfs(path.c_str(), &s) == 0 ? mb(s.f_bsize, s.f_bavail) : 0;
}

uint32_t path_total_mb(const std::string& path) {
    struct statfs s;
    return disks().statfs(path.c_str(), &s) == 0 ? mb(s.f_bsize, s.f_blocks) : 0;
}

bool file_exists(const std::string& path) { return disks().exists(path.c_str()); }

bool umount_record_dir() { return disks().umount(g_dir.c_str()) == 0; }

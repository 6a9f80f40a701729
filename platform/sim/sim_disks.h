// The simulated board's removable disks: a table of block-device nodes (a
// whole disk such as /dev/sda and its partitions /dev/sda1...), each with a
// filesystem type (none: "-"), a size and free space in MiB, and whether it
// is plugged in. It answers the disk seam (platform/disk_io.h) on a PC:
// mounting a present node with its type records the mount, so the real
// directory (the sandbox's /tmpbox/disk/) holds the recordings; statfs of a
// mounted directory answers the node's size and free space; an unplugged
// disk's nodes vanish. Nothing of the host's is ever mounted.
//
// Control lines (through the board's control channel, see sim_inputs.h):
//   disk add <node> <type|-> <size MiB> <free MiB>   add or replace a node
//   disk remove <node>                               forget a node
//   disk clear                                       no disks at all
//   disk unplug <disk> | disk plug <disk>            e.g. "disk unplug sda":
//                                                    the disk's nodes vanish / return
//   disk free <node> <free MiB>                      change the free space
//   disk mount <node> [dir]                          the node is mounted on dir
//                                                    (default /tmpbox/disk/), as
//                                                    ntfs-3g or an earlier run did
// The kernel types are vfat, msdos, exfat and ext2/3/4; others are refused
// (NTFS is mounted by "disk mount", as the sandbox's ntfs-3g does).
// Default: /dev/sda (no filesystem of its own) with /dev/sda1, vfat,
// 32768 MiB of which 30720 free.
//
// The table and the mounts are published to "$ENCODERD_SIM_STATE/disks":
//   node <path> present <0|1> type <type|-> size <MiB> free <MiB>
//   mounted <node> on <dir>
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/disk_io.h"

struct sim_disk_node {
    std::string node;  // "/dev/sda1"
    std::string type;  // "vfat"; empty: no filesystem
    uint64_t size_mb = 0;
    uint64_t free_mb = 0;
    bool present = true;
};

class sim_disks : public disk_io {
public:
    static sim_disks& instance();

    // Back to the default table, nothing mounted.
    void reset();
    void clear();
    void add(const sim_disk_node& node);
    // Plugs or unplugs every node of a disk ("sda", "mmcblk1").
    void set_plugged(const std::string& disk, bool plugged);
    void set_free(const std::string& node, uint64_t free_mb);
    std::vector<sim_disk_node> nodes() const;
    // The node mounted on a directory; empty when none.
    std::string mounted_on(const std::string& dir) const;
    // "<node>: TYPE=\"<type>\"" for each present node with a filesystem, as
    // blkid prints them.
    std::string blkid_text() const;

    // One "disk ..." control line; false (and a reason) when not understood.
    bool apply(const std::vector<std::string>& words, std::string* error);

    // Called (without the lock) when a disk is plugged (true) or unplugged.
    void set_plug_listener(std::function<void(const std::string& disk, bool plugged)> listener);

    int mount(const char* source, const char* target, const char* type, unsigned long flags,
              const void* data) override;
    int umount(const char* target) override;
    int statfs(const char* path, struct statfs* out) override;
    bool exists(const char* path) override;
    bool is_mount_point(const char* dir) override;

private:
    sim_disks();
    void set_defaults();
    void publish() const;
    sim_disk_node* find(const std::string& node);
    mutable std::mutex lock_;
    std::vector<sim_disk_node> nodes_;
    std::map<std::string, std::string> mounts_;  // directory (no trailing '/') -> node
    std::function<void(const std::string&, bool)> plug_listener_;
};

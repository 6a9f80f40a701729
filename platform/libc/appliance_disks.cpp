// Appliance build: the recording disk is the kernel's.
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/disk_io.h"

namespace {

class libc_disks : public disk_io {
public:
    int mount(const char* source, const char* target, const char* type, unsigned long flags,
              const void* data) override {
        return ::mount(source, target, type, flags, data);
    }
    int umount(const char* target) override { return ::umount(target); }
    int statfs(const char* path, struct statfs* out) override { return ::statfs(path, out); }
    bool exists(const char* path) override { return access(path, F_OK) == 0; }
    // The answer comes from comparing the directory with its own "..": a filesystem mounted on it
    // gives it another st_dev than its parent. lstat() makes a path that ends in a symbolic link
    // false, whatever the link points to, and a missing path is false too.
    bool is_mount_point(const char* dir) override {
        struct stat self, parent;
        if (lstat(dir, &self) != 0 || !S_ISDIR(self.st_mode)) return false;
        char up[256];
        snprintf(up, sizeof up, "%s/..", dir);
        if (stat(up, &parent) != 0) return false;
        // The inode test covers "/", whose ".." is itself.
        return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
    }
};

}  // namespace

disk_io& disks() {
    static libc_disks d;
    return d;
}

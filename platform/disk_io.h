// One seam for the recording disk: mount(2), umount(2), statfs(2) and the
// existence and mount-point tests. On the appliance it is the C library; on a
// PC it is the simulated board's disk table, so a PC build never mounts or
// unmounts anything of the host's.
#pragma once
#include <sys/statfs.h>

class disk_io {
public:
    virtual ~disk_io() = default;
    virtual int mount(const char* source, const char* target, const char* type, unsigned long flags,
                      const void* data) = 0;
    virtual int umount(const char* target) = 0;
    virtual int statfs(const char* path, struct statfs* out) = 0;
    // access(path, F_OK) == 0.
    virtual bool exists(const char* path) = 0;
    // The directory has a filesystem of its own mounted on it.
    virtual bool is_mount_point(const char* dir) = 0;
};

// The disks of this build: the C library on the appliance, the simulated
// board on a PC.
disk_io& disks();

/*
 * Keeps a table of disk nodes and a map from directory to mounted node, and answers mount, umount,
 * statfs and existence queries from them without mounting anything on the host. Control lines
 * enter through apply(), which calls the public setters or edits the tables itself. One
 * non-recursive mutex guards the tables and the plug listener. A change to the tables is made
 * under the lock, which is released before publish() takes it again to write the state file.
 */
#include "platform/sim/sim_disks.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/sim/sim_board.h"

namespace {

const char* const k_default_dir = "/tmpbox/disk";

// Map key of a directory: "/tmpbox/disk//" and "/tmpbox/disk" both give "/tmpbox/disk". "/" keeps
// its slash, and null becomes the empty string. Lookups in mounts_ have to use this key, or the
// spelling would decide whether a mount is found.
std::string dir_key(const char* dir) {
    std::string d = dir ? dir : "";
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
}

bool to_mb(const std::string& s, uint64_t& v) {
    // strtoull accepts a minus sign and wraps the value, and reads an empty string as 0, so both
    // are turned away first.
    if (s.empty() || s[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long x = strtoull(s.c_str(), &end, 10);
    if (*end || errno) return false;
    v = x;
    return true;
}

// Whether a node belongs to a disk: "/dev/sda" and "/dev/sda1" to "sda",
// "/dev/mmcblk1p2" to "mmcblk1".
bool node_of_disk(const std::string& node, const std::string& disk) {
    const std::string whole = "/dev/" + disk;
    if (node.compare(0, whole.size(), whole) != 0) return false;
    std::string rest = node.substr(whole.size());
    if (!rest.empty() && rest[0] == 'p' && disk.find("mmcblk") == 0) rest.erase(0, 1);
    // Digits or nothing may remain: for disk "sda", "/dev/sda1" leaves "1" and matches, while
    // "/dev/sdab" leaves "b" and is another disk.
    return rest.find_first_not_of("0123456789") == std::string::npos;
}

// A descriptor of this process has a file below the directory open (the
// kernel refuses to unmount such a filesystem).
bool busy_below(const std::string& dir) {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return false;
    bool busy = false;
    // The slash keeps "/tmpbox/disk2/a" from matching "/tmpbox/disk"; a descriptor on the
    // directory itself does not match either.
    const std::string prefix = dir + "/";
    while (struct dirent* e = readdir(d)) {
        char link[300], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (strncmp(target, prefix.c_str(), prefix.size()) == 0) busy = true;
    }
    closedir(d);
    return busy;
}

// Filesystems the appliance's kernel mounts itself (NTFS goes through ntfs-3g).
bool kernel_type(const std::string& type) {
    for (const char* t : {"vfat", "msdos", "exfat", "ext2", "ext3", "ext4"})
        if (type == t) return true;
    return false;
}

int fail(int e) {
    errno = e;
    return -1;
}

}  // namespace

sim_disks& sim_disks::instance() {
    // Allocated once and not deleted, so the object outlives other statics during exit.
    static sim_disks* d = new sim_disks;
    return *d;
}

sim_disks::sim_disks() {
    set_defaults();
    publish();
}

void sim_disks::set_defaults() {
    std::lock_guard<std::mutex> g(lock_);
    nodes_.clear();
    mounts_.clear();
    nodes_.push_back({"/dev/sda", "", 32768, 30720, true});
    nodes_.push_back({"/dev/sda1", "vfat", 32768, 30720, true});
}

void sim_disks::reset() {
    set_defaults();
    publish();
}

void sim_disks::clear() {
    {
        std::lock_guard<std::mutex> g(lock_);
        nodes_.clear();
        mounts_.clear();
    }
    publish();
}

// The caller holds lock_. The pointer leads into nodes_, so adding or erasing a node may
// invalidate it; use it before the lock is released.
sim_disk_node* sim_disks::find(const std::string& node) {
    for (auto& n : nodes_)
        if (n.node == node) return &n;
    return nullptr;
}

void sim_disks::add(const sim_disk_node& node) {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (sim_disk_node* n = find(node.node))
            *n = node;
        else
            nodes_.push_back(node);
    }
    publish();
}

void sim_disks::set_plugged(const std::string& disk, bool plugged) {
    std::function<void(const std::string&, bool)> listener;
    bool changed = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Plugging a present disk again does not call the listener, and sda with sda1 changes two
        // nodes but gives one call.
        for (auto& n : nodes_)
            if (node_of_disk(n.node, disk) && n.present != plugged) {
                n.present = plugged;
                changed = true;
            }
        // Copied under the lock and called after its release, so a listener may call back into
        // this object without deadlock. Mounts are left alone: statfs() on an unplugged disk's
        // directory still answers.
        listener = plug_listener_;
    }
    publish();
    if (changed && listener) listener(disk, plugged);
}

void sim_disks::set_free(const std::string& node, uint64_t free_mb) {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (sim_disk_node* n = find(node)) n->free_mb = free_mb;
    }
    publish();
}

std::vector<sim_disk_node> sim_disks::nodes() const {
    std::lock_guard<std::mutex> g(lock_);
    return nodes_;
}

std::string sim_disks::mounted_on(const std::string& dir) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = mounts_.find(dir_key(dir.c_str()));
    return it == mounts_.end() ? std::string() : it->second;
}

std::string sim_disks::blkid_text() const {
    std::lock_guard<std::mutex> g(lock_);
    std::string out;
    for (const auto& n : nodes_)
        if (n.present && !n.type.empty()) out += n.node + ": TYPE=\"" + n.type + "\"\n";
    return out;
}

void sim_disks::set_plug_listener(std::function<void(const std::string&, bool)> listener) {
    std::lock_guard<std::mutex> g(lock_);
    plug_listener_ = std::move(listener);
}

bool sim_disks::apply(const std::vector<std::string>& w, std::string* error) {
    auto bad = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    if (w.size() < 2 || w[0] != "disk") return bad("bad disk command");
    const std::string& op = w[1];
    if (op == "add" && w.size() == 6) {
        sim_disk_node n;
        n.node = w[2];
        n.type = w[3] == "-" ? "" : w[3];
        if (n.node.compare(0, 5, "/dev/") != 0 || !to_mb(w[4], n.size_mb) || !to_mb(w[5], n.free_mb))
            return bad("bad disk add");
        add(n);
        return true;
    }
    if (op == "remove" && w.size() == 3) {
        {
            std::lock_guard<std::mutex> g(lock_);
            // An unknown node is no error. A mount of the removed node stays in mounts_, and
            // statfs() there fails with EIO.
            for (auto it = nodes_.begin(); it != nodes_.end(); ++it)
                if (it->node == w[2]) {
                    nodes_.erase(it);
                    break;
                }
        }
        publish();
        return true;
    }
    if (op == "clear" && w.size() == 2) {
        clear();
        return true;
    }
    if ((op == "unplug" || op == "plug") && w.size() == 3) {
        set_plugged(w[2], op == "plug");
        return true;
    }
    if (op == "free" && w.size() == 4) {
        uint64_t v = 0;
        if (!to_mb(w[3], v)) return bad("bad free space");
        set_free(w[2], v);
        return true;
    }
    if (op == "mount" && (w.size() == 3 || w.size() == 4)) {
        {
            std::lock_guard<std::mutex> g(lock_);
            const sim_disk_node* n = find(w[2]);
            if (!n || !n->present) return bad("no such disk node");
            // Unlike mount(), this checks neither the type nor an existing mount, so an NTFS node
            // is accepted and an earlier entry for the directory is replaced.
            mounts_[dir_key(w.size() == 4 ? w[3].c_str() : k_default_dir)] = w[2];
        }
        publish();
        return true;
    }
    return bad("bad disk command");
}

int sim_disks::mount(const char* source, const char* target, const char* type, unsigned long flags,
                     const void*) {
    if (!source || !target || !type) return fail(EFAULT);
    {
        std::lock_guard<std::mutex> g(lock_);
        const sim_disk_node* n = find(source);
        if (!n || !n->present) return fail(ENOENT);
        // The type asked for must be the node's own and one the kernel mounts: an "ntfs" node gets
        // EINVAL even when "ntfs" is asked for. Any flag is refused too.
        if (n->type.empty() || n->type != type || !kernel_type(n->type) || flags != 0) return fail(EINVAL);
        std::string dir = dir_key(target);
        // One mount per directory, no stacking; the same node may be mounted on several
        // directories.
        if (mounts_.count(dir)) return fail(EBUSY);
        mounts_[dir] = source;
    }
    publish();
    return 0;
}

int sim_disks::umount(const char* target) {
    {
        std::lock_guard<std::mutex> g(lock_);
        std::string dir = dir_key(target);
        auto it = mounts_.find(dir);
        if (it == mounts_.end()) return fail(EINVAL);
        // Checked with the lock held, so no other thread can change the mount before the erase.
        if (busy_below(dir)) return fail(EBUSY);
        mounts_.erase(it);
    }
    publish();
    return 0;
}

int sim_disks::statfs(const char* path, struct statfs* out) {
    if (!out) return fail(EFAULT);
    std::lock_guard<std::mutex> g(lock_);
    auto it = mounts_.find(dir_key(path));
    if (it == mounts_.end()) return fail(ENOENT);
    const sim_disk_node* n = find(it->second);
    if (!n) return fail(EIO);
    memset(out, 0, sizeof *out);
    out->f_bsize = 4096;
    // 256 blocks of 4096 bytes make one MiB: 32768 MiB gives 8388608 blocks, and 30720 MiB free
    // gives 7864320.
    out->f_blocks = n->size_mb * 256;
    out->f_bfree = out->f_bavail = n->free_mb * 256;
    return 0;
}

bool sim_disks::exists(const char* path) {
    if (!path) return false;
    // Paths under /dev/ are answered from the table alone, so the host's own disks do not show;
    // other paths are looked up on the host.
    if (strncmp(path, "/dev/", 5) == 0) {
        std::lock_guard<std::mutex> g(lock_);
        const sim_disk_node* n = find(path);
        return n && n->present;
    }
    return access(path, F_OK) == 0;
}

bool sim_disks::is_mount_point(const char* dir) {
    std::lock_guard<std::mutex> g(lock_);
    return mounts_.count(dir_key(dir)) != 0;
}

// Call it without holding lock_: it locks the mutex itself, and std::mutex does not nest.
void sim_disks::publish() const {
    std::string dir = sim_board::state_dir();
    if (dir.empty()) return;
    std::string path = dir + "/disks";
    // Written aside and renamed over the old file, so a reader does not find a half-written table
    // under the final name.
    std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "we");
    if (!f) return;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (const auto& n : nodes_)
            fprintf(f, "node %s present %d type %s size %llu free %llu\n", n.node.c_str(), n.present ? 1 : 0,
                    n.type.empty() ? "-" : n.type.c_str(), static_cast<unsigned long long>(n.size_mb),
                    static_cast<unsigned long long>(n.free_mb));
        for (const auto& m : mounts_) fprintf(f, "mounted %s on %s/\n", m.second.c_str(), m.first.c_str());
    }
    fclose(f);
    rename(tmp.c_str(), path.c_str());
}

disk_io& disks() {
    sim_disks& d = sim_disks::instance();
    // The board's control channel (and ENCODERD_SIM_INPUT) may set the disks.
    board();
    return d;
}

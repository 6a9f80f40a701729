// Finding, mounting, measuring and cleaning the recording disk on the
// simulated disk table.
#include <fcntl.h>
#include <unistd.h>

#include "tests/unit/outputs/record_test_env.h"

namespace {

// One simulated disk or partition; the rows of a case are passed to add() in the order written.
struct node_row {
    const char* node;
    const char* type;  // "" no filesystem
};

// The fields from exist on, including the mounted node, are what check_record_disk() must leave
// behind for the given nodes.
struct candidate_case {
    const char* name;
    std::vector<node_row> nodes;
    int exist, unformat, disk_mount;
    const char* mounted;  // "" none
    // The loop presets this flag to 1, so only the SD card row, which expects 0, proves that the
    // check writes it.
    int is_usb;
};

class RecordDisk : public record_test {};

TEST_F(RecordDisk, CandidateOrder) {
    const candidate_case cases[] = {
        {"only the appliance's own storage", {{"/dev/mmcblk0", ""}, {"/dev/mmcblk0p1", "ext4"}}, 0, 1, 0, "", 1},
        {"first partition without filesystem", {{"/dev/sda", ""}, {"/dev/sda1", ""}, {"/dev/sda2", "vfat"}}, 1, 0, 1,
         "/dev/sda2", 1},
        {"USB partition beats SD partition", {{"/dev/mmcblk1p1", "vfat"}, {"/dev/sda1", "exfat"}}, 1, 0, 1,
         "/dev/sda1", 1},
        {"whole-disk USB loses to a partitioned SD card", {{"/dev/sda", "vfat"}, {"/dev/mmcblk1p1", "ext4"}}, 1, 0, 1,
         "/dev/mmcblk1p1", 0},
        {"whole-disk USB alone", {{"/dev/sda", "vfat"}}, 1, 0, 1, "/dev/sda", 1},
        {"no type the kernel mounts", {{"/dev/sda1", "swap"}}, 1, 1, 0, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The disk table is one shared instance; without clearing it, nodes of the previous row
        // would still be candidates here.
        sim_disks::instance().clear();
        auto& sys = config_system();
        // Starting from 0 means that an expected 1 must come from this row's check and not from
        // the row before.
        sys.disk_mount = 0;
        sys.is_usb = 1;
        for (const auto& n : c.nodes) add(n.node, n.type);
        runner_->clear();
        check_record_disk();
        EXPECT_EQ(int(sys.exist), c.exist);
        EXPECT_EQ(int(sys.unformat), c.unformat);
        EXPECT_EQ(int(sys.disk_mount), c.disk_mount);
        EXPECT_EQ(mounted(), c.mounted);
        EXPECT_EQ(int(sys.is_usb), c.is_usb);
        // A new disk is read-only until a recording starts.
        const std::vector<std::string> remount = {"/sbin/blkid -s TYPE", "sync", "mount -o remount,ro " + disk_dir_};
        // The whole list is compared, so order counts: the sync comes before the remount. When
        // nothing gets mounted, the type query is still the one command run.
        EXPECT_EQ(lines(), c.disk_mount ? remount : std::vector<std::string>{"/sbin/blkid -s TYPE"});
    }
}

TEST_F(RecordDisk, NtfsGoesThroughNtfs3g) {
    add("/dev/sda1", "ntfs");
    check_record_disk();
    // Stops the test here if fewer than two commands ran, since the next check reads index 1.
    ASSERT_GE(lines().size(), 2u);
    // NTFS is mounted by running a helper program, so the mount shows up among the commands, which
    // it does not for the file systems in CandidateOrder.
    EXPECT_EQ(lines()[1], "/tmpbox/ntfs-3g /dev/sda1 " + disk_dir_);
    EXPECT_EQ(mounted(), "/dev/sda1");
    EXPECT_EQ(int(config_system().disk_mount), 1);
    EXPECT_TRUE(ran("mount -o remount,ro " + disk_dir_));
}

TEST_F(RecordDisk, SpaceRules) {
    struct {
        uint64_t size, free;
        // The rows sit on both sides of two limits: 899 MB in total counts as full even with 800
        // free, while at 900 MB the free space decides, 300 being enough and 299 not.
        int full;
    } cases[] = {{512, 400, 1}, {899, 800, 1}, {900, 300, 0}, {900, 299, 1}, {32768, 30720, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.free));
        sim_disks::instance().clear();
        add("/dev/sda1", "vfat", c.size, c.free);
        check_record_disk();
        EXPECT_EQ(int(config_system().full), c.full);
        EXPECT_EQ(disk_total_mb(), c.size);
        EXPECT_EQ(disk_free_mb(), c.free);
        // This result follows free space alone: the 512/400 disk has full set to 1 yet returns 0
        // here, and only 900/299 returns -1.
        EXPECT_EQ(check_disk_full(), c.free > 299 ? 0 : -1);
    }
}

TEST_F(RecordDisk, AlreadyMountedAtStartIsNotMountedAgain) {
    add("/dev/sda1", "vfat", 4096, 2048);
    // Mounts in the table directly, so the empty command list below shows that the check ran
    // neither a type query nor a remount.
    ASSERT_TRUE(sim_disks::instance().apply({"disk", "mount", "/dev/sda1", disk_dir_}, nullptr));
    check_record_disk();
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(int(config_system().exist), 1);
    EXPECT_EQ(int(config_system().disk_mount), 1);
    EXPECT_EQ(disk_total_mb(), 4096u);
}

TEST_F(RecordDisk, VanishedDiskIsUnmountedButNotWhileAFileIsOpen) {
    add("/dev/sda", "");
    add("/dev/sda1", "vfat");
    check_record_disk();
    ASSERT_EQ(mounted(), "/dev/sda1");
    drop_vanished_disk();
    EXPECT_EQ(mounted(), "/dev/sda1");  // still present
    sim_disks::instance().set_plugged("sda", false);
    // An open file below the mount point makes the unmount fail, and the disk must then stay
    // recorded as mounted.
    int fd = open((disk_dir_ + "open.ts").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    drop_vanished_disk();
    EXPECT_EQ(mounted(), "/dev/sda1");  // busy
    close(fd);
    // The same call succeeds once the file is closed, so a busy attempt must leave the state fit
    // for a retry.
    drop_vanished_disk();
    EXPECT_EQ(mounted(), "");
    EXPECT_EQ(int(config_system().disk_mount), 0);
    EXPECT_EQ(int(config_system().exist), 0);
}

TEST_F(RecordDisk, DeleteRemovesOnlyRecordings) {
    // Each name misses the pattern in one way: extra text in front, a suffix behind, another
    // extension or a time of five digits. The first would also be read as options if it reached a
    // shell command unquoted.
    const char* kept[] = {"-rf keep 20240101_000000.ts", "20240101_000000.ts.bak", "x20240101_000000.ts", "keep.txt",
                          "20240101_00000.ts"};
    const char* doomed[] = {"20240101_000000.ts", "20241231_235959.mp4"};
    for (const char* n : kept) std::ofstream(disk_dir_ + n) << "x";
    for (const char* n : doomed) std::ofstream(disk_dir_ + n) << "x";
    mkdir((disk_dir_ + "20240102_000000.ts").c_str(), 0755);  // a directory named like a recording
    add("/dev/sda1", "vfat");
    check_record_disk();
    runner_->clear();
    // Two files are removed but the result is 1, so it is no file count; the later call, which
    // finds no recording left, returns 0.
    EXPECT_EQ(delete_recordings(), 1);
    for (const char* n : kept) EXPECT_TRUE(std::filesystem::exists(disk_dir_ + n)) << n;
    for (const char* n : doomed) EXPECT_FALSE(std::filesystem::exists(disk_dir_ + n)) << n;
    EXPECT_TRUE(std::filesystem::is_directory(disk_dir_ + "20240102_000000.ts"));
    // The disk was mounted read-only, so deleting has to make it writable first and put it back
    // afterwards.
    const std::vector<std::string> want = {"mount -o remount,rw " + disk_dir_, "sync", "sync",
                                           "mount -o remount,ro " + disk_dir_};
    EXPECT_EQ(lines(), want);
    // While recording (read-write) the disk stays writable.
    remount_disk_rw();
    // Drops the remount just made by the test, leaving only the commands of the second delete to
    // compare.
    runner_->clear();
    EXPECT_EQ(delete_recordings(), 0);
    EXPECT_EQ(lines(), (std::vector<std::string>{"mount -o remount,rw " + disk_dir_, "sync"}));
}

TEST(RecordingNames, Pattern) {
    struct {
        const char* name;
        bool ok;
    } cases[] = {{"20240131_235959.ts", true},   {"20240131_235959.mp4", true},  {"20240131_235959.ts.bak", false},
                 {"20240131-235959.ts", false},  {"2024013_2359590.ts", false},  {"20240131_235959.tsx", false},
                 {"a0240131_235959.ts", false},  {"20240131_235959xts", false}};
    // A name needs eight digits, an underscore, six digits and .ts or .mp4, with nothing before or
    // after. 2024013_2359590.ts has the right length but a misplaced underscore, and
    // 20240131_235959xts shows that the dot must be a real dot.
    for (const auto& c : cases) EXPECT_EQ(is_recording_name(c.name), c.ok) << c.name;
}

}  // namespace

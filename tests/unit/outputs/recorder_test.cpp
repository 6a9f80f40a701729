// The recorder's control loop and writer on the simulated disk: requests,
// the button, the LED, disk events, the queue bound and the files.
#include <dirent.h>

#include <vector>

#include "core/pipeline.h"
#include "outputs/recorder.h"
#include "tests/unit/outputs/record_test_env.h"

namespace {

class Recorder : public record_test {
protected:
    Recorder() {
        add("/dev/sda", "");
        add("/dev/sda1", "vfat");
        check_record_disk();
        runner_->clear();
    }
    // Drains the writer's queue (each block also runs one control step).
    void drain() {
        while (writer_.step()) {
        }
    }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        if (DIR* d = opendir(disk_dir_.c_str())) {
            while (struct dirent* e = readdir(d))
                if (e->d_name[0] != '.') out.push_back(e->d_name);
            closedir(d);
        }
        return out;
    }
    static void first_cut() {
        config_system().record_start_ts = 1000000;
        record_sink(0, nullptr, 0);
    }
};

TEST_F(Recorder, WebRequestStartsAndStops) {
    set_record_request(1);
    poll_to(34);
    EXPECT_EQ(int(config_system().recording), 0);  // carried out at tick 35
    poll_to(35);
    auto& sys = config_system();
    EXPECT_EQ(int(sys.record), 1);
    EXPECT_EQ(int(sys.recording), 1);
    EXPECT_EQ(sys.record_start_ts.load(), 0);
    EXPECT_TRUE(ran("mount -o remount,rw " + disk_dir_));
    EXPECT_TRUE(ran("echo 0 > " + root_ + "/gpio/gpio362/value"));  // LED on
    // Blocks before the first cut are not recorded; the file opens at the
    // first block after it.
    const uint8_t early[188] = {0x47};
    record_sink(0, early, 188);
    EXPECT_EQ(writer_.queued(), 0u);
    first_cut();
    const uint8_t block[376] = {0x47, 1};
    record_sink(0, block, 376);
    record_sink(1, block, 376);  // stream 1 is never recorded
    EXPECT_EQ(writer_.queued(), 2u);
    drain();
    ASSERT_EQ(files().size(), 1u);
    EXPECT_TRUE(is_recording_name(files()[0]));
    EXPECT_TRUE(writer_.file_open());
    // Stop: a cut closes the file behind the queued blocks, then read-only.
    set_record_request(0);
    poll_to(85);
    EXPECT_EQ(int(sys.recording), 0);
    runner_->clear();
    drain();
    EXPECT_FALSE(writer_.file_open());
    EXPECT_EQ(std::filesystem::file_size(disk_dir_ + files()[0]), 376u);
    EXPECT_TRUE(ran("mount -o remount,ro " + disk_dir_));
}

TEST_F(Recorder, StepsOnASharedTickRunInOrder) {
    // Tick 35 runs the 50-tick step before the 3-tick step: the recording
    // starts first, so the unmount request that came with it is dropped.
    set_record_request(1);
    set_mount_request(0);
    poll_to(35);
    EXPECT_EQ(int(config_system().recording), 1);
    EXPECT_EQ(mounted(), "/dev/sda1");
    // The space step at tick 2800: a full disk asks for a stop, carried out
    // at the next 50-tick step.
    sim_disks::instance().set_free("/dev/sda1", 299);
    poll_to(2834);
    EXPECT_EQ(int(config_system().full), 1);
    EXPECT_EQ(int(config_system().recording), 1);
    poll_to(2835);
    EXPECT_EQ(int(config_system().recording), 0);
}

TEST_F(Recorder, OnlyTheLastOfSeveralRequestsCounts) {
    set_record_request(1);
    set_record_request(0);
    poll_to(35);
    EXPECT_EQ(int(config_system().recording), 0);
    EXPECT_FALSE(ran("mount -o remount,rw " + disk_dir_));
    set_mount_request(1);
    set_mount_request(0);
    poll_to(38);
    EXPECT_EQ(mounted(), "");
}

TEST_F(Recorder, RequestsArrivingWhileOneIsCarriedOutAreKept) {
    // A stop asked while the start still runs its remount, and an unmount
    // asked while a mount request is handled, wait for the next step.
    runner_->on_run = [](const std::string& command) {
        if (command.find("remount,rw") != std::string::npos) set_record_request(0);
    };
    set_record_request(1);
    poll_to(35);
    runner_->on_run = nullptr;
    EXPECT_EQ(int(config_system().recording), 1);
    poll_to(85);
    EXPECT_EQ(int(config_system().recording), 0);
    EXPECT_EQ(int(config_system().record), 0);

    set_mount_request(0);
    poll_to(86);
    ASSERT_EQ(mounted(), "");
    bool asked = false;
    runner_->on_run = [&](const std::string& command) {
        if (command.find("remount,ro") == std::string::npos) return;
        asked = true;
        set_mount_request(0);
    };
    set_mount_request(1);
    poll_to(89);  // mounts the disk, read-only
    runner_->on_run = nullptr;
    EXPECT_TRUE(asked);
    EXPECT_EQ(mounted(), "/dev/sda1");
    poll_to(92);
    EXPECT_EQ(mounted(), "");
}

TEST_F(Recorder, ButtonPressAndReleaseTogglesOnce) {
    set_button(true);
    poll_to(35 + 50 * 4);  // held through four steps
    EXPECT_EQ(int(config_system().recording), 0);
    set_button(false);
    poll_to(35 + 50 * 5);
    EXPECT_EQ(int(config_system().record), 1);
    EXPECT_EQ(int(config_system().recording), 1);
    poll_to(35 + 50 * 8);  // released: nothing more
    EXPECT_EQ(int(config_system().recording), 1);
    set_button(true);
    poll_to(35 + 50 * 9);
    set_button(false);
    poll_to(35 + 50 * 10);
    EXPECT_EQ(int(config_system().record), 0);
    EXPECT_EQ(int(config_system().recording), 0);
}

TEST_F(Recorder, QueueOverflowSetsSlowUntilAWebRequest) {
    set_record_request(1);
    poll_to(35);
    first_cut();
    std::vector<uint8_t> block(1 << 20, 0x47);
    for (int i = 0; i < 40; ++i) record_sink(0, block.data(), int(block.size()));
    auto& sys = config_system();
    EXPECT_EQ(int(sys.slow), 1);
    EXPECT_EQ(int(sys.recording), 0);
    EXPECT_LE(writer_.queued_bytes(), disk_writer::queue_limit + (1 << 20));
    drain();
    EXPECT_FALSE(writer_.file_open());  // the overflow's cut closed it
    // The button does not restart it...
    const uint32_t t = record_control::instance().poll_tick;
    set_button(true);
    poll_to(t + 50);
    set_button(false);
    poll_to(t + 100);
    EXPECT_EQ(int(sys.recording), 0);
    EXPECT_EQ(int(sys.slow), 1);
    // ...a web request does.
    set_record_request(1);
    poll_to(t + 150);
    EXPECT_EQ(int(sys.slow), 0);
    EXPECT_EQ(int(sys.recording), 1);
}

TEST_F(Recorder, RemovingTheUsbDiskStopsAndMountsTheSdCard) {
    add("/dev/mmcblk1", "");
    add("/dev/mmcblk1p1", "vfat");
    set_record_request(1);
    poll_to(35);
    first_cut();
    const uint8_t block[188] = {0x47};
    record_sink(0, block, 188);
    drain();
    ASSERT_TRUE(writer_.file_open());
    // An SD card event while the USB disk is mounted changes nothing.
    queue_disk_event(0, 0);
    poll_to(record_control::instance().poll_tick + 3);
    EXPECT_EQ(mounted(), "/dev/sda1");
    EXPECT_EQ(int(config_system().recording), 1);
    // The USB disk goes: the open file keeps it busy until the stop's cut.
    sim_disks::instance().set_plugged("sda", false);
    queue_disk_event(0, 1);
    poll_to(85);
    EXPECT_EQ(int(config_system().recording), 0);
    drain();
    EXPECT_FALSE(writer_.file_open());
    poll_to(2800);  // the space step drops the vanished disk, then a mount request finds the card
    EXPECT_EQ(mounted(), "");
    set_mount_request(1);
    poll_to(2803);
    EXPECT_EQ(mounted(), "/dev/mmcblk1p1");
    EXPECT_EQ(int(config_system().is_usb), 0);
}

TEST_F(Recorder, RemovedDiskWithoutOpenFileIsReplacedAtOnce) {
    add("/dev/mmcblk1", "");
    add("/dev/mmcblk1p1", "vfat");
    sim_disks::instance().set_plugged("sda", false);
    queue_disk_event(0, 1);
    poll_to(2);
    EXPECT_EQ(mounted(), "/dev/mmcblk1p1");
    EXPECT_EQ(int(config_system().is_usb), 0);
    EXPECT_EQ(int(config_system().disk_mount), 1);
}

TEST_F(Recorder, NoDiskRecordsNothing) {
    sim_disks::instance().set_plugged("sda", false);
    ASSERT_TRUE(umount_record_dir());
    testing::internal::CaptureStdout();
    set_record_request(1);
    poll_to(35);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("goto_recording 0 1 1 0\n"), std::string::npos) << out;
    EXPECT_EQ(int(config_system().recording), 0);
    EXPECT_EQ(int(config_system().record), 1);
    EXPECT_TRUE(ran("mount -o remount,ro " + disk_dir_));
}

TEST_F(Recorder, StartTurnsTheTransportStreamOutputOn) {
    config_stream(0).http_ts_enable = 0;
    const uint64_t before = pipeline_restart_generation();
    set_record_request(1);
    poll_to(35);
    EXPECT_EQ(int(config_stream(0).http_ts_enable), 1);
    EXPECT_GT(pipeline_restart_generation(), before);
}

TEST_F(Recorder, UnwritableFileDropsBlocksUntilTheNextCut) {
    set_record_request(1);
    poll_to(35);
    std::filesystem::remove_all(disk_dir_);
    first_cut();
    const uint8_t block[188] = {0x47};
    record_sink(0, block, 188);
    drain();
    EXPECT_FALSE(writer_.file_open());
    mkdir(disk_dir_.c_str(), 0755);
    record_sink(0, block, 188);  // same period: still dropped
    drain();
    EXPECT_TRUE(files().empty());
    record_sink(0, nullptr, 0);
    record_sink(0, block, 188);
    drain();
    EXPECT_EQ(files().size(), 1u);
}

}  // namespace

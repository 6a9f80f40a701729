// Shared set-up of the recording tests: factory settings, the simulated disk
// table, a command runner that records every line and answers blkid from the
// table (and ntfs-3g by mounting, as the sandbox's stub does), the mount point
// and the button's GPIO files in temporary directories, and a writer without
// a thread.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/config_records.h"
#include "core/leds.h"
#include "outputs/disk_writer.h"
#include <functional>

#include "outputs/record_control.h"
#include "outputs/record_disk.h"
#include "platform/command_runner.h"
#include "platform/sim/sim_disks.h"
#include "tests/unit/core/config_test_env.h"

// Runs the recorder against a simulated disk, with its command lines, files and button all under
// the test's control. The fixture swaps in its own runner and writer, points the disk and GPIO
// paths into a fresh temporary directory, and puts the old ones back at the end. Commands go
// through disk_runner, which logs them and passes NTFS mounts and blkid queries on to the shared
// sim_disks table. A test adds disks, sets requests or the button, advances time with poll_to,
// then checks the log and the mounted device.
class disk_runner : public recording_runner {
public:
    // Called with every command line run (a test acting while a step runs).
    std::function<void(const std::string&)> on_run;
    int run(const std::string& command) override {
        int r = recording_runner::run(command);
        // The callback comes after the line is logged but before the NTFS mount below, so it still
        // sees the disk table as it was before that mount.
        if (on_run) on_run(command);
        const std::string ntfs = "/tmpbox/ntfs-3g ";
        if (command.compare(0, ntfs.size(), ntfs) == 0) {
            std::istringstream in(command.substr(ntfs.size()));
            std::string device, dir;
            in >> device >> dir;
            std::string error;
            // 256 is the wait status of a process that exited with code 1, the form in which
            // system() reports a failed command.
            return sim_disks::instance().apply({"disk", "mount", device, dir}, &error) ? 0 : 256;
        }
        return r;
    }
    int capture(const std::string& command, std::string& out) override {
        int r = recording_runner::capture(command, out);
        if (command == "/sbin/blkid -s TYPE") out += sim_disks::instance().blkid_text();
        return r;
    }
};

class record_test : public testing::Test {
protected:
    record_test() : runner_(std::make_shared<disk_runner>()) {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/record_test_XXXXXX";
        root_ = mkdtemp(pattern);
        disk_dir_ = root_ + "/disk/";
        mkdir(disk_dir_.c_str(), 0755);
        mkdir((root_ + "/gpio").c_str(), 0755);
        mkdir((root_ + "/gpio/gpio362").c_str(), 0755);
        mkdir((root_ + "/gpio/gpio363").c_str(), 0755);
        set_button(false);
        set_gpio_root(root_ + "/gpio");
        set_record_disk_dir(disk_dir_);
        // The previous runner and writer are kept because both settings are global: the destructor
        // must restore them before writer_ is destroyed, or later tests would use a dead object.
        previous_runner_ = set_command_runner(runner_);
        previous_writer_ = set_record_writer(&writer_);
        sim_disks::instance().clear();
        record_control::instance().reset();
        config_system().is_usb = 1;
    }
    ~record_test() override {
        auto& sys = config_system();
        sys.recording = sys.record = sys.slow = sys.exist = sys.disk_mount = 0;
        sys.record_start_ts = 0;
        set_record_writer(previous_writer_);
        set_command_runner(previous_runner_);
        set_record_disk_dir("/tmpbox/disk/");
        set_gpio_root("");
        sim_disks::instance().reset();
        record_control::instance().reset();
        // The error_code form does not throw on a file system error, which matters inside a
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    static void add(const char* node, const char* type, uint64_t size_mb = 32768, uint64_t free_mb = 30720) {
        sim_disks::instance().add({node, type, size_mb, free_mb, true});
    }
    // The button is active low: pressed writes 0, released writes 1. The temporary stream closes
    // at the end of the statement, so the next poll reads a complete value.
    void set_button(bool pressed) { std::ofstream(root_ + "/gpio/gpio363/value") << (pressed ? "0\n" : "1\n"); }
    std::string mounted() const { return sim_disks::instance().mounted_on(disk_dir_); }
    // Polls until (and including) tick `t`.
    static void poll_to(uint32_t t) {
        while (record_control::instance().poll_tick < t) record_poll();
    }
    std::vector<std::string> lines() const { return runner_->lines(); }
    bool ran(const std::string& line) const {
        for (const auto& l : runner_->lines())
            if (l == line) return true;
        return false;
    }

    config_test_env env_;
    std::string root_, disk_dir_;
    std::shared_ptr<disk_runner> runner_;
    std::shared_ptr<command_runner> previous_runner_;
    disk_writer writer_{false};
    disk_writer* previous_writer_ = nullptr;
};

/*
 * Queues copies of recording blocks under a lock and writes them to a file from one thread. push
 * adds a block, run takes them off through step, and step calls write after releasing the lock, so
 * a slow disk does not hold up push. An empty block in the queue is a cut: it closes the file and
 * makes the next data block open another.
 */
#include "outputs/disk_writer.h"

#include <errno.h>
#include <sys/prctl.h>
#include <time.h>

#include <thread>

#include "core/config_records.h"
#include "outputs/record_control.h"
#include "outputs/record_disk.h"
#include "outputs/record_time_name.h"
#include "outputs/recorder.h"
#include "net/push_recorder.h"

disk_writer::disk_writer(bool threaded) {
    // The detached thread keeps using this object, so a threaded writer must not be destroyed
    // while the process runs.
    if (threaded) std::thread([this] { run(); }).detach();
}

disk_writer::~disk_writer() {
    if (file_) fclose(file_);
}

void disk_writer::push(int stream, const uint8_t* bytes, int length) {
    auto& sys = config_system();
    const bool cut = !bytes || length <= 0;
    // A cut is let through without a disk: it only closes the file, and a
    // file left open on a removed disk would keep its last data unwritten.
    if (stream != 0 || !sys.recording || sys.record_start_ts.load() == 0 || (!cut && !sys.exist) || sys.slow == 1)
        return;
    std::lock_guard<std::mutex> g(lock_);
    // The limit is tested before the block is added, so the queue can pass it by one block. The
    // first push that finds it passed turns recording off and queues a single cut, which closes
    // the file once the waiting data is written.
    if (queued_bytes_ > queue_limit) {
        sys.recording = 0;
        if (sys.slow == 0) {
            sys.slow = 1;
            queue_.emplace_back();
        }
        return;
    }
    tuft::shared_buffer block;
    if (!cut && !block.assign(bytes, static_cast<uint64_t>(length))) return;
    queue_.push_back(block);
    queued_bytes_ += cut ? 0 : length;
}

bool disk_writer::step() {
    tuft::shared_buffer block;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (queue_.empty()) return false;
        block = queue_.front();
        queue_.pop_front();
        queued_bytes_ -= static_cast<int64_t>(block.size());
    }
    write(block);
    record_poll();
    return true;
}

void disk_writer::write(const tuft::shared_buffer& block) {
    if (block.size() == 0) {
        if (file_) {
            fclose(file_);
            file_ = nullptr;
        }
        need_new_file_ = true;
        printf("close record file\n");
        if (!config_system().recording) remount_disk_ro();
        return;
    }
    if (need_new_file_) {
        // Appending: a recording started again within the same second gets
        // the same name and must not truncate the one before.
        file_ = fopen(record_file_path().c_str(), "abe");
        // Cleared even when the open failed: data blocks are then dropped until the next cut, as
        // they are after a failed write.
        need_new_file_ = false;
    }
    if (!file_) return;
    if (fwrite(block.data(), block.size(), 1, file_) != 1) {
        fclose(file_);
        file_ = nullptr;
    }
}

int64_t disk_writer::queued_bytes() const {
    std::lock_guard<std::mutex> g(lock_);
    return queued_bytes_;
}

size_t disk_writer::queued() const {
    std::lock_guard<std::mutex> g(lock_);
    return queue_.size();
}

void disk_writer::run() {
    prctl(PR_SET_NAME, "disk.writer", 0, 0, 0);
    for (;;) {
        while (queued() == 0) {
            struct timespec t = {0, 1000000}, rest;
            while (nanosleep(&t, &rest) != 0 && errno == EINTR) t = rest;
            // Keeps the control loop running about once a millisecond while no blocks arrive.
            record_poll();
        }
        step();
    }
}

disk_writer& the_disk_writer() {
    // Never destroyed: its thread runs until the process ends.
    static disk_writer* w = new disk_writer(true);
    return *w;
}

void record_sink(int stream, const uint8_t* bytes, int length) {
    push_record_add("record_sink", stream, bytes ? 0 : 1, bytes, length);
    record_writer().push(stream, bytes, length);
}

std::string record_file_path() {
    std::string path = record_disk_dir() + record_time_name() + ".ts";
    printf("begin record %s\n", path.c_str());
    return path;
}

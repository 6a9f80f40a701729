// The recording file writer: the main thread queues copies of the blocks
// (never waiting for the disk); the "disk.writer" thread writes them and runs
// the recorder's control loop between blocks.
#pragma once
#include <stdio.h>

#include <cstdint>
#include <deque>
#include <mutex>

#include "core/buffer.h"

class disk_writer {
public:
    static constexpr int64_t queue_limit = 31457280;  // 30 MiB waiting

    // `threaded`: start the "disk.writer" thread (the process-wide writer);
    // tests drive an unthreaded one with step().
    explicit disk_writer(bool threaded);
    ~disk_writer();
    disk_writer(const disk_writer&) = delete;
    disk_writer& operator=(const disk_writer&) = delete;

    void push(int stream, const uint8_t* bytes, int length);
    // Writes the oldest queued buffer and runs one control step; false (and
    // nothing done) when the queue is empty.
    bool step();
    void write(const tuft::shared_buffer& block);
    int64_t queued_bytes() const;
    size_t queued() const;
    bool file_open() const { return file_ != nullptr; }

private:
    void run();
    mutable std::mutex lock_;
    std::deque<tuft::shared_buffer> queue_;
    int64_t queued_bytes_ = 0;
    FILE* file_ = nullptr;  // writer thread only
    bool need_new_file_ = true;
};

// The process-wide writer, made (with its thread) on first use.
disk_writer& the_disk_writer();

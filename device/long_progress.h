// The background writer of uploaded files: one writer thread at a time
// writes the bytes beside the target and renames them over it, reports
// 50..100 in the progress table, and post-processes an upgrade archive
// (listed, checked, unpacked, its install script run, then a reboot) or a
// PNG logo (converted to a bitmap and moved to the settings directory).
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/buffer.h"

// The check of a converted logo (the bitmap reader lives above this layer):
// true for a usable bitmap, with its size.
using logo_bitmap_check = bool (*)(const std::string& path, int64_t& width, int64_t& height);
void set_logo_bitmap_check(logo_bitmap_check check);

constexpr int64_t logo_pixel_limit = 480000;

// The entry names of the unpacker's bare listing, or false (with a printed
// line naming the entry) when the archive must not be unpacked: an empty
// listing, an absolute name ('/' or '\' first, or a drive letter) or a ".."
// component with either separator.
bool upgrade_entries(const std::string& listing, std::vector<std::string>& entries);

class long_progress {
public:
    long_progress() = default;
    ~long_progress();
    long_progress(const long_progress&) = delete;
    long_progress& operator=(const long_progress&) = delete;

    // Starts a writer for the bytes unless the previous one is still busy
    // 10 ms later (the item then gets -1).
    void start(const std::string& item, const std::string& path, const tuft::shared_buffer& bytes);
    void set_progress(const std::string& item, int percent);
    // Waits for the current writer to end; false when it is still running
    // after `ms` milliseconds.
    bool wait_idle(int ms);

    // Where the upgrade archive is written and unpacked (tests move it).
    void set_upgrade_archive(const std::string& archive, const std::string& directory);

private:
    struct writer {
        std::thread thread;
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    struct job {
        std::string item, path, archive, directory;
        tuft::shared_buffer bytes;
    };
    void write_file(const job& work, std::shared_ptr<writer> self);
    bool write_bytes(const std::string& item, const std::string& path, const tuft::shared_buffer& bytes);
    void upgrade(const job& work);
    void convert_logo(const std::string& path);

    std::mutex mutex_;
    std::shared_ptr<writer> writer_;
    std::string item_, path_;
    std::string archive_ = "/tmpbox/uk.rar";
    std::string archive_dir_ = "/tmpbox/";
};

long_progress& the_long_progress();
void long_progress_start(const std::string& item, const std::string& path, const tuft::shared_buffer& bytes);

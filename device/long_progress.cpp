/*
 * Stores uploaded bytes in a file on a background thread and reports progress per item, with -1
 * for failure. start passes a job to a single writer thread; write_file saves the bytes and then,
 * going by the path, installs an upgrade archive or converts a PNG logo. mutex_ guards the current
 * writer and the configured paths, while the thread works from its own job. Each writer has a done
 * flag under its own mutex, which start and wait_idle wait on.
 */
#include "device/long_progress.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "core/thread_registry.h"
#include "device/progress_table.h"
#include "device/shell_commands.h"
#include "platform/command_runner.h"

namespace {

// Bytes written between two progress reports.
constexpr uint64_t piece = 10240;
// Null until a check is installed; convert_logo then leaves the converted picture where it is.
std::atomic<logo_bitmap_check> bitmap_check{nullptr};

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Settings files hold every password of the appliance.
bool is_settings_file(const std::string& path) {
    return ends_with(path, "/duv.ini") || ends_with(path, "/duv_persistent.ini");
}

// The path becomes part of a command line, so spaces, quotes and other shell characters are
// refused.
bool plain_logo_path(const std::string& path) {
    for (unsigned char c : path)
        if (!isalnum(c) && c != '/' && c != '.' && c != '_' && c != '-') return false;
    return true;
}

// write may take only part of the data or be interrupted by a signal, so it is repeated until
// nothing is left. A write of zero bytes counts as failure, which avoids an endless loop.
bool write_all(int fd, const uint8_t* bytes, uint64_t n) {
    while (n > 0) {
        ssize_t w = write(fd, bytes, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        bytes += w;
        n -= static_cast<uint64_t>(w);
    }
    return true;
}

}  // namespace

void set_logo_bitmap_check(logo_bitmap_check check) { bitmap_check = check; }

// Splits the archive listing into names, one per line, dropping a trailing carriage return and
// blank lines. It is all or nothing: one refused name empties `entries` and returns false, and so
// does a listing without names.
bool upgrade_entries(const std::string& listing, std::vector<std::string>& entries) {
    entries.clear();
    size_t start = 0;
    while (start <= listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string name = listing.substr(start, end - start);
        if (!name.empty() && name.back() == '\r') name.pop_back();
        start = end + 1;
        if (name.empty()) continue;
        // Absolute names and drive prefixes such as "C:" are refused at once.
        bool refused = name[0] == '/' || name[0] == '\\' || (name.size() >= 2 && isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':');
        for (size_t at = 0; !refused && at <= name.size();) {
            size_t stop = name.find_first_of("/\\", at);
            if (stop == std::string::npos) stop = name.size();
            // Only a whole part equal to ".." is refused: "a/../b" fails, "a..b" passes. Both
            // slashes separate parts because upgrade later turns backslashes into slashes.
            if (name.compare(at, stop - at, "..") == 0 && stop - at == 2) refused = true;
            at = stop + 1;
        }
        for (unsigned char c : name)
            if (c < 0x20 || c == 0x7f) refused = true;
        if (refused) {
            printf("upgrade archive refused: entry \"%s\" leaves the unpack directory\n", name.c_str());
            entries.clear();
            return false;
        }
        entries.push_back(name);
    }
    if (entries.empty()) {
        puts("upgrade archive refused: it lists no entry");
        return false;
    }
    return true;
}

// The thread uses this object, so it must end first. The join happens without mutex_, on a shared
// copy of the writer.
long_progress::~long_progress() {
    std::shared_ptr<writer> w;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        w = writer_;
    }
    if (w && w->thread.joinable()) w->thread.join();
}

void long_progress::set_progress(const std::string& item, int percent) { long_progress_set(item, percent); }

void long_progress::set_upgrade_archive(const std::string& archive, const std::string& directory) {
    std::lock_guard<std::mutex> lock(mutex_);
    archive_ = archive;
    archive_dir_ = directory;
}

// True when there is no writer or it ends within `ms`. mutex_ is released before the wait, so a
// long wait here does not block start.
bool long_progress::wait_idle(int ms) {
    std::shared_ptr<writer> w;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        w = writer_;
    }
    if (!w) return true;
    std::unique_lock<std::mutex> lock(w->mutex);
    return w->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return w->done; });
}

void long_progress::start(const std::string& item, const std::string& path, const tuft::shared_buffer& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (writer_) {
        // One writer at a time: the previous one gets 10 ms to end (a thread
        // has no timed join, so its body reports its end).
        bool done;
        {
            std::unique_lock<std::mutex> w(writer_->mutex);
            done = writer_->cv.wait_for(w, std::chrono::milliseconds(10), [this] { return writer_->done; });
        }
        if (!done) {
            printf("upload %s dropped: %s is still being written\n", item.c_str(), path_.c_str());
            set_progress(item, -1);
            return;
        }
        // The old thread has reported its end, so this join is short. It is required: destroying a
        // joinable std::thread ends the program.
        if (writer_->thread.joinable()) writer_->thread.join();
        writer_.reset();
    }
    item_ = item;
    path_ = path;
    // The archive paths are read here under mutex_, so a later set_upgrade_archive does not affect
    // a write already started.
    job work{item, path, archive_, archive_dir_, bytes};
    auto w = std::make_shared<writer>();
    writer_ = w;
    // The thread holds its own reference to the writer, so the flag and condition variable it
    // signals at the end stay valid.
    w->thread = std::thread([this, work, w] { write_file(work, w); });
}

// Returns true only once the file has its final name. Every failure sets the item's progress to
// -1, and after a successful open it also removes the temporary file.
bool long_progress::write_bytes(const std::string& item, const std::string& path, const tuft::shared_buffer& bytes) {
    // Beside the target, then renamed over it: a failure or a reboot in the
    // middle never leaves a truncated settings file or image.
    const std::string temporary = path + ".part";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                  is_settings_file(path) ? 0600 : 0644);
    if (fd < 0) {
        printf("open file(%s) fail\n", path.c_str());
        set_progress(item, -1);
        return false;
    }
    // The mode given to open applies only to a newly created file; a leftover ".part" file would
    // keep its old, possibly wider mode.
    if (is_settings_file(path)) fchmod(fd, 0600);
    const uint64_t total = bytes.size();
    uint64_t written = 0;
    bool ok = true;
    while (ok && written < total) {
        const uint64_t n = total - written < piece ? total - written : piece;
        ok = write_all(fd, bytes.data() + written, n);
        if (!ok) break;
        written += n;
        // Writing covers the range from 50 up: with 20480 bytes, the first piece gives 25 and
        // reports 75. The last piece gives 50 and is not reported, because 100 must wait until the
        // rename has succeeded. An empty upload skips the loop, so there is no division by zero.
        const uint64_t p = written * 100 / total / 2;
        if (p != 50) set_progress(item, static_cast<int>(50 + p));
    }
    // The data must reach the disk before the rename, or a power cut could leave the final name on
    // incomplete contents.
    ok = ok && fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is closed even after an earlier
    // failure.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        printf("write file(%s) fail\n", path.c_str());
        unlink(temporary.c_str());
        set_progress(item, -1);
        return false;
    }
    commands()->run("sync");
    set_progress(item, 100);
    return true;
}

// Runs after write_bytes has already reported 100, so a failure here replaces that with -1.
// Listing, checking and unpacking must each succeed before the install script runs. `directory`
// must end in a slash, because names are appended to it directly.
void long_progress::upgrade(const job& work) {
    const std::string& item = work.item;
    const std::string& archive = work.archive;
    const std::string& directory = work.directory;
    auto runner = commands();
    // Downloaded code is never run unchecked: the archive is listed first and
    // refused whole when an entry would land outside the unpack directory.
    std::string listing;
    int status = runner->capture("/duv/unrar lb " + archive, listing);
    std::vector<std::string> entries;
    if (status != 0) {
        printf("upgrade archive listing failed: %d\n", status);
        set_progress(item, -1);
        return;
    }
    if (!upgrade_entries(listing, entries)) {
        set_progress(item, -1);
        return;
    }
    int ret = runner->run("/duv/unrar x -o+ " + archive + " " + directory);
    printf("ret == %d\n", ret);
    if (ret != 0) {
        set_progress(item, -1);
        return;
    }
    // Only what the archive brought becomes executable (its install script
    // runs programs it shipped); links and anything resolving outside the
    // directory are left alone, and names never reach a command line.
    char base[PATH_MAX];
    // If the directory cannot be resolved, base stays empty and no entry gets its mode changed.
    if (!realpath(directory.c_str(), base)) base[0] = 0;
    // The closing slash keeps a sibling with the same beginning out: "/a/up/" does not match
    // "/a/upper/x".
    const std::string inside = std::string(base) + "/";
    for (std::string name : entries) {
        for (char& c : name)
            if (c == '\\') c = '/';
        const std::string entry = directory + name;
        struct stat st;
        // lstat looks at the entry itself, so a link is seen as a link and skipped.
        if (lstat(entry.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        char real[PATH_MAX];
        if (!base[0] || !realpath(entry.c_str(), real) || std::string(real).compare(0, inside.size(), inside) != 0)
            continue;
        chmod(real, 0755);
    }
    runner->run("sh " + directory + "uk.txt");
    reboot_device();
}

// The path must contain ".png"; write_file calls this only for paths ending in it.
// "/tmpbox/logo.png" is converted to "/tmpbox/logo.bmp" and then moved to "/duv/logo.bmp".
void long_progress::convert_logo(const std::string& path) {
    if (!plain_logo_path(path)) return;
    std::string bmp = path;
    bmp.replace(bmp.rfind(".png"), 4, ".bmp");
    std::string out;
    read_command_output("/tmpbox/png2bmp " + path + " " + bmp + " 5", out);
    int64_t width = 0, height = 0;
    logo_bitmap_check check = bitmap_check.load();
    // The order matters: the check fills width and height, which the pixel limit then uses. If any
    // test fails, the move is skipped and the logo under the destination name stays as it was.
    if (out.find("success") == std::string::npos || !check || !check(bmp, width, height) ||
        width * height > logo_pixel_limit)
        return;
    std::string destination = bmp;
    size_t at = destination.find("/tmpbox/");
    if (at != std::string::npos) destination.replace(at, 8, "/duv/");
    commands()->run("mv " + bmp + " " + destination);
}

// Thread body. The follow-up step runs only after a successful write, and done is set after that
// step too, so a new upload cannot start while an upgrade or conversion is still going on.
void long_progress::write_file(const job& work, std::shared_ptr<writer> self) {
    set_thread_name("long_progress.write_file");
    if (write_bytes(work.item, work.path, work.bytes)) {
        if (work.path == work.archive)
            upgrade(work);
        else if (ends_with(work.path, ".png"))
            convert_logo(work.path);
    }
    // Done before the end is signalled, since a waiter may go on as soon as done is true.
    unregister_thread(false);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->done = true;
    self->cv.notify_all();
}

long_progress& the_long_progress() {
    // Never destroyed: a writer may still run when the process ends.
    static long_progress* instance = new long_progress;
    return *instance;
}

void long_progress_start(const std::string& item, const std::string& path, const tuft::shared_buffer& bytes) {
    the_long_progress().start(item, path, bytes);
}

/*
 * Moves the settings store to and from text files. Loading sets defaults, lays two files over them
 * in turn, normalizes the result and then saves it, so every load also rewrites files on disk.
 * Saving renders one text under the store mutex and puts it in place through a temporary file, so
 * a reader of the final name finds either the old content or the new. Parsing skips lines it
 * cannot use and goes on with the rest.
 */
#include "core/settings_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <unordered_set>
#include <vector>

#include "core/config_keys.h"
#include "core/config_records.h"
#include "core/config_store_lock.h"
#include "core/file_utils.h"
#include "core/settings_paths.h"

void config_parse_text(const std::string& text) {
    std::vector<std::string> lines;
    split_text_lines(text.data(), static_cast<uint32_t>(text.size()), lines);
    std::unordered_set<std::string> seen;
    for (const std::string& line : lines) {
        if (line.empty() || line[0] == '!' || line[0] == '#' || line[0] == ';') continue;
        // Key texts hold no colon, so the first colon ends the key.
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key_text = line.substr(0, colon);
        const config_key* key;
        config_index index;
        if (!config_find_key(key_text, &key, &index)) continue;
        // Only the first line of a key counts, whatever its value.
        if (!seen.insert(key_text).second) continue;
        // Later colons belong to the value: "key:a:b" yields "a:b".
        std::string value = line.substr(colon + 1);
        // The key is already marked as seen, so "key:" followed by "key:5" stores nothing and the
        // earlier value stays.
        if (value.empty()) continue;
        config_store_value(*key, index, value);
    }
}

void config_parse_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    // Asked of the open descriptor, so the answer is about the very file that is read below.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return;
    }
    if (st.st_size > static_cast<off_t>(settings_file_limit)) {
        close(fd);
        printf("settings file %s too large\n", path.c_str());
        return;
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
        if (text.size() > settings_file_limit) {
            // Grew while being read: refuse it like an oversized file.
            close(fd);
            printf("settings file %s too large\n", path.c_str());
            return;
        }
    }
    close(fd);
    config_parse_text(text);
}

std::string config_settings_text(bool with_mac) {
    std::string text;
    text.reserve(16384);
    config_for_each_key([&](const config_key& key, const config_index& index, const std::string& key_text) {
        if (key.settings_file_only && !with_mac) return;
        text += key_text;
        text += ':';
        text += config_value_text(key, index);
        text += '\n';
    });
    return text;
}

namespace {

// write() may take fewer bytes than offered, so each round continues after the bytes already
// accepted.
bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A rename is sure to survive a power cut only once its directory is synced too. Failures are
// ignored, since the new file is already in place.
void sync_directory(const std::string& path) {
    size_t slash = path.rfind('/');
    // "/duv/duv.ini" gives "/duv", "/duv.ini" gives "/" and a bare "duv.ini" gives ".".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

bool write_settings_file(const std::string& path, const std::string& text) {
    // Kept in the target's directory because rename() cannot cross file systems. The name is
    // fixed, so two writers of one path must not overlap; config_save() holds the store mutex for
    // that.
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The files hold passwords: owner only, also when the name existed.
    bool ok = fchmod(fd, 0600) == 0 && write_all(fd, text) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        unlink(tmp.c_str());
        return false;
    }
    sync_directory(path);
    return true;
}

int config_save() {
    std::lock_guard<std::mutex> g(config_store_mutex());
    settings_paths paths = settings_file_paths();
    // One snapshot for all three files; the copies end before the "mac:" line.
    std::string text = config_settings_text(true);
    // The search starts before the final newline. With the lines "a:1" and "mac:x" (10 characters)
    // it starts at index 8, finds the newline at 3 and keeps the first 4 characters.
    std::string copy = text.substr(0, text.rfind('\n', text.size() - 2) + 1);
    write_settings_file(paths.download_dir + "duv_persistent.ini", copy);
    write_settings_file(paths.download_dir + "duv.ini", copy);
    // Only this write decides the result; the download copies may fail without an error being
    // returned.
    if (!write_settings_file(paths.settings_dir + "duv.ini", text)) {
        puts("save config failed");
        return -1;
    }
    return 0;
}

int config_load() {
    // The second file is stored over the first, and keys found in neither keep their defaults.
    // Call it without the store mutex, which config_save() locks and which is not recursive.
    config_set_defaults();
    std::string dir = settings_file_paths().settings_dir;
    config_parse_file(dir + "duv_persistent.ini");
    config_parse_file(dir + "duv.ini");
    config_normalize();
    return config_save();
}

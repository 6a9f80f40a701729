/*
 * Turns the name of an uploaded file into a target path and passes the finished upload to whoever
 * writes it. upload_target tries its rules from top to bottom, the first matching name deciding,
 * and sets `path` only when it returns true. It does not shorten the name itself, so
 * upload_short_name has to come first: the rules look at the very first characters.
 */
#include "api/upload_target.h"

#include <ctype.h>

#include <atomic>

#include "device/long_progress.h"
#include "media/bmp_file.h"

namespace {

std::atomic<upload_receiver> receiver{nullptr};

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }
bool ends_with(const std::string& text, const std::string& suffix) {
    // The size test comes first because the subtraction would wrap round for a text shorter than
    // the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
// ".bmp" or ".png" at or after the fifth character.
bool has_from_fifth(const std::string& name, const char* part) {
    // "logo.bmp" matches at index 4; the part may stand anywhere from there on, not just at the
    // end.
    return name.size() > 4 && name.find(part, 4) != std::string::npos;
}

}  // namespace

std::string upload_short_name(const std::string& name) {
    std::string shorter = name;
    size_t at = shorter.rfind('\\');
    if (at != std::string::npos) shorter.erase(0, at + 1);
    at = shorter.rfind('/');
    if (at != std::string::npos) shorter.erase(0, at + 1);
    return shorter;
}

bool valid_logo_name(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    // Read as unsigned char, since isalnum is undefined for negative values.
    for (unsigned char c : name)
        if (!isalnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

bool upload_target(const std::string& name, const uint8_t* bytes, uint64_t size, std::string& path) {
    if (starts_with(name, "up") && (ends_with(name, ".rar") || ends_with(name, ".bin"))) {
        path = "/duv/up.rar";
        return true;
    }
    if (name == "load") {
        path = "/duv/load";
        return true;
    }
    if (starts_with(name, "logo") && has_from_fifth(name, ".bmp")) {
        int64_t width = 0, height = 0, bits = 0;
        // The order matters: the header is looked at only for an acceptable name and size, and
        // width and height are multiplied only once check_bmp_header has accepted them.
        if (!valid_logo_name(name) || size > logo_file_limit || !check_bmp_header(bytes, size, width, height, bits) ||
            width * height > logo_pixel_limit)
            return false;
        path = "/duv/" + name;
        return true;
    }
    if (starts_with(name, "logo") && has_from_fifth(name, ".png")) {
        if (!valid_logo_name(name) || size > logo_file_limit) return false;
        path = "/tmpbox/" + name;
        return true;
    }
    static const struct {
        const char* name;
        const char* path;
    } exact[] = {
        {"duv.ini", "/duv/duv.ini"},
        {"duv_persistent.ini", "/duv/duv_persistent.ini"},
        {"uImage", "/tmpbox/uImage"},
        {"mtd_debug", "/tmpbox/mtd_debug"},
        {"uk.rar", "/tmpbox/uk.rar"},
        {"uk.bin", "/tmpbox/uk.rar"},
    };
    for (const auto& row : exact)
        if (name == row.name) {
            path = row.path;
            return true;
        }
    return false;
}

void set_upload_receiver(upload_receiver r) { receiver = r; }

void hand_over_upload(const std::string& item, const std::string& path, const tuft::shared_buffer& bytes) {
    // Loaded once, so a receiver removed by another thread between the test and the call cannot
    // leave a null pointer to be called.
    if (upload_receiver r = receiver.load())
        r(item, path, bytes);
    else
        long_progress_start(item, path, bytes);
}

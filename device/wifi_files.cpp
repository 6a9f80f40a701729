/*
 * Builds the configuration text for wpa_supplicant and hostapd and replaces files on disk. The two
 * jobs are separate: wifi_station_file_text and fill_hostapd_template return strings and write no
 * file, while write_private_file does the writing. Values are checked or cut before they enter a
 * line, because a stray quote or line break would change what the file means. The directory is
 * shared behind a mutex and must end in a slash, since file names are appended to it directly.
 */
#include "device/wifi_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <mutex>

#include "core/config_records.h"
#include "core/file_utils.h"
#include "device/wpa_cli.h"

namespace {

std::mutex& dir_lock() {
    static std::mutex m;
    return m;
}

// Callers hold dir_lock() for as long as they read or assign through the reference.
std::string& dir_slot() {
    static std::string d = "/tmpbox/";
    return d;
}

const char* const placeholders[] = {"%%ssid%%", "%%password%%", "%%channel%%", "%%hw_mode%%"};

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: it would match at every position and the loop would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

std::string cut_at_line_break(const std::string& value) { return value.substr(0, value.find_first_of("\r\n")); }

bool has_quote_or_line_break(const std::string& text) { return text.find_first_of("\"\r\n") != std::string::npos; }

bool all_hex(const std::string& text) {
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string without_hex_marks(std::string ssid) {
    replace_all(ssid, "\\x", "");
    return ssid;
}

// wpa_supplicant takes SSIDs of at most 32 bytes.
constexpr size_t max_ssid_bytes = 32;

void left_out(int index, const char* why) {
    printf("wifi: profile %d left out of the station file: %s\n", index, why);
}

}  // namespace

std::string wifi_file_directory() {
    std::lock_guard<std::mutex> g(dir_lock());
    return dir_slot();
}

void set_wifi_file_directory(const std::string& dir) {
    std::lock_guard<std::mutex> g(dir_lock());
    dir_slot() = dir.empty() ? "/tmpbox/" : dir;
}

std::string wifi_station_file_text(const system_config& s) {
    std::string text = "ctrl_interface=/var/run/wpa_supplicant\n";
    bool placeholder_written = false;
    for (int i = 0; i < 3; ++i) {
        const wifi_profile& p = s.profiles[i];
        const std::string essid = p.essid.get(), psk = p.psk.get();
        if (essid.empty()) {
            if (!placeholder_written) text += "network={\nssid=\"88888888\"\nkey_mgmt=NONE\n}\n";
            placeholder_written = true;
            continue;
        }
        // One line wpa_supplicant cannot parse makes it refuse the whole file.
        if (has_quote_or_line_break(essid) || has_quote_or_line_break(psk)) {
            left_out(i, "its SSID or pass phrase holds a double quote or a line break");
            continue;
        }
        // The key's length picks the block: 8 to 63 characters are a quoted pass phrase, 64
        // hexadecimal digits a raw key without quotes, and 0 to 7 characters lead to the open
        // network block below.
        if (psk.size() > 7) {
            std::string psk_line;
            if (psk.size() <= 63) {
                psk_line = "psk=\"" + psk + "\"\n";
            } else if (psk.size() == 64 && all_hex(psk)) {
                psk_line = "psk=" + psk + "\n";
            } else {
                left_out(i, "its pass phrase is neither 8 to 63 characters nor 64 hexadecimal digits");
                continue;
            }
            std::string bssid = p.bssid.get();
            // A malformed BSSID counts as none, which steers the choice below back to the SSID.
            if (!is_bssid_text(bssid)) bssid.clear();
            std::string ssid_line;
            // The BSSID replaces only an SSID that is not UTF-8: a lone byte 0xFF gives a bssid
            // line when the profile has a BSSID, and an ssid line when it has none.
            if (is_valid_utf8(essid.data(), essid.size()) || bssid.empty()) {
                const std::string ssid = without_hex_marks(essid);
                // Measured after the marks are gone: nine times "\x41" is 36 bytes in the profile
                // but 18 here, and passes.
                if (ssid.size() > max_ssid_bytes) {
                    left_out(i, "its SSID is longer than 32 bytes");
                    continue;
                }
                ssid_line = "ssid=\"" + ssid + "\"\n";
            } else {
                ssid_line = "bssid=" + bssid + "\n";
            }
            text += "network={\n" + ssid_line +
                    "key_mgmt=WPA-PSK\nproto=WPA RSN\npairwise=CCMP TKIP\ngroup=CCMP TKIP WEP104 WEP40\n" + psk_line +
                    "}\n";
        } else {
            if (essid.size() > max_ssid_bytes) {
                left_out(i, "its SSID is longer than 32 bytes");
                continue;
            }
            text += "network={\nssid=\"" + essid + "\"\nkey_mgmt=NONE\n}\n";
        }
    }
    return text;
}

bool has_hostapd_placeholder(const std::string& text) {
    for (const char* p : placeholders)
        if (text.find(p) != std::string::npos) return true;
    return false;
}

std::string fill_hostapd_template(const std::string& text, const system_config& s) {
    std::string out = text;
    // Cut before it is measured, so 64 digits followed by a line break still count as a raw key.
    // The swap to wpa_psk must precede the filling, as it searches for the placeholder itself.
    const std::string psk = cut_at_line_break(s.wifi_hostap_psk.get());
    // 64 hexadecimal digits are a raw key, which hostapd takes only as
    // wpa_psk; as a pass phrase it refuses the whole file.
    if (psk.size() == 64 && all_hex(psk)) replace_all(out, "wpa_passphrase=%%password%%", "wpa_psk=%%password%%");
    replace_all(out, placeholders[0], cut_at_line_break(s.wifi_hostap_essid.get()));
    replace_all(out, placeholders[1], psk);
    replace_all(out, placeholders[2], std::to_string(static_cast<uint32_t>(s.wifi_hostap_channel)));
    replace_all(out, placeholders[3], cut_at_line_break(s.wifi_hostap_hw_mode.get()));
    return out;
}

void write_hostapd_conf() {
    const std::string path = wifi_file_directory() + "hostapd.conf";
    const std::string kept = path + ".template";
    std::string text = read_file(path);
    // Filled in place, the file would keep its first values for ever.
    if (has_hostapd_placeholder(text)) {
        // Must come before the final write to `path`, which overwrites the placeholders.
        write_private_file(kept, text);
    } else {
        std::string pristine = read_file(kept);
        if (!pristine.empty()) text = pristine;
    }
    write_private_file(path, fill_hostapd_template(text, config_system()));
}

bool write_private_file(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".new";
    // A leftover from an interrupted write would make O_EXCL fail.
    unlink(temporary.c_str());
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        printf("open file %s failed\n", path.c_str());
        return false;
    }
    bool ok = fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    // close can report a late write error, so the rename waits for its result; until then the old
    // file stays as it was.
    if (close(fd) != 0) ok = false;
    if (ok && rename(temporary.c_str(), path.c_str()) == 0) return true;
    unlink(temporary.c_str());
    printf("open file %s failed\n", path.c_str());
    return false;
}

// The lead byte's top bits tell how many continuation bytes follow. For C3 A9, C3 & E0 is C0, so
// one more is due, and A9 & C0 is 80, so it fits. Empty input is valid.
bool is_valid_utf8(const char* bytes, size_t length) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    while (i < length) {
        unsigned char c = b[i++];
        if (c < 0x80) continue;
        int more;
        if ((c & 0xE0) == 0xC0) more = 1;
        else if ((c & 0xF0) == 0xE0) more = 2;
        else if ((c & 0xF8) == 0xF0) more = 3;
        else if ((c & 0xFC) == 0xF8) more = 4;
        else if ((c & 0xFE) == 0xFC) more = 5;
        else return false;  // a continuation byte, 0xFE or 0xFF
        // The length test comes first, so a sequence cut off at the end fails without a read past
        // the buffer.
        for (; more > 0; --more, ++i)
            if (i >= length || (b[i] & 0xC0) != 0x80) return false;
    }
    return true;
}

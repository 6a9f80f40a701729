// The settings keys: one table describes every key once (its name, the
// record it belongs to, the field it reads and writes, its type and its
// check). The settings-file reader and writer, the typed setters of the
// store (cfg_num::set, cfg_text::set) and the request handlers all use it.
//
// A key's check is the store's own rule for that setting: it accepts what the
// web API accepts for it, widened where the defaults or config_normalize
// produce other values (so a saved store always reads back unchanged).
// Rules that depend on other fields or on the request (a maximum above the
// minimum, "0" emptying a text, a password change) belong to the handlers.
//
// Key texts: the record prefix, then the name: "ip", "ap1_essid",
// "tty_cmd19", "g0_ai_samplerate", "g0_s1_venc_bitrate", "g0_s0_osd2_txt".
//
//   config_set_value("g0_s1_venc_bitrate", "6000");      // as a settings line
//   const config_key* k = config_find_name(config_scope::stream, "srt_key");
//   config_store_text(*k, config_index{0, 1}, value);
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/config_checks.h"

enum class config_scope : uint8_t {
    system,   // no prefix
    profile,  // "ap%d_"
    tty,      // "tty_cmd%d"
    group,    // "g%d_"
    stream,   // "g%d_s%d_"
    osd,      // "g%d_s%d_osd%d_"
};

enum class config_type : uint8_t { u32, i32, text, bytes };

// Indices of one key instance: group, stream position, OSD area, and the
// profile or list number (item).
struct config_index {
    int group = 0;
    int stream = 0;
    int area = 0;
    int item = 0;
};

struct config_key {
    const char* name;  // the field name: the key without prefix
    config_scope scope;
    config_type type;
    void* (*field)(const config_index&);
    config_number_check number_check;  // numbers
    config_text_check text_check;      // texts
    bool settings_file_only;           // not in the download copies ("mac")
};

// Every key in the order the settings files are written.
const std::vector<config_key>& config_keys();
// The key's pattern with its index formats ("g%d_s%d_venc_bitrate").
std::string config_key_pattern(const config_key& key);
std::string config_key_text(const config_key& key, const config_index& index);
// Every key instance (each index of an indexed key), in writer's order.
void config_for_each_key(const std::function<void(const config_key&, const config_index&, const std::string&)>& visit);
// The key and indices of a key text; false for an unknown text.
bool config_find_key(const std::string& key_text, const config_key** key, config_index* index);
// A key of a record by its name ("venc_bitrate" in config_scope::stream).
const config_key* config_find_name(config_scope scope, const std::string& name);

// Checked stores; false leaves the field unchanged.
bool config_store_number(const config_key& key, const config_index& index, int64_t value);
bool config_store_text(const config_key& key, const config_index& index, const std::string& value);
// A value in the settings-file form of the key's type (a whole decimal
// number, a text, a comma list of bytes).
bool config_store_value(const config_key& key, const config_index& index, const std::string& value);
bool config_set_value(const std::string& key_text, const std::string& value);
// The value as the settings files write it (texts without CR, LF and NUL).
std::string config_value_text(const config_key& key, const config_index& index);

// Byte lists: "1,2,3," and back.
std::string bytes_to_csv(const std::vector<uint8_t>& bytes);
void csv_to_bytes(const std::string& text, std::vector<uint8_t>& bytes);

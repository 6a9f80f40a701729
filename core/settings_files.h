// The settings files: one "key:value" line per setting (see config_keys.h for
// the keys). config_load() and config_save() are declared in
// config_records.h; the pieces below serve them, the upload handlers and tests.
#pragma once
#include <string>

// Largest settings file the reader accepts.
constexpr size_t settings_file_limit = 1024 * 1024;

// Stores the value of every known key found in the file (first non-comment
// line per key counts; values pass the keys' checks). A missing, empty,
// unreadable or oversized file changes nothing.
void config_parse_file(const std::string& path);
// Reads settings from text in the file format.
void config_parse_text(const std::string& text);
// The whole store in file form: every key in writer's order; with the
// "mac:" line last when `with_mac` (/duv/duv.ini), without for the download
// copies.
std::string config_settings_text(bool with_mac);
// Replaces `path` atomically (temporary file, fsync, rename) with mode 0600.
bool write_settings_file(const std::string& path, const std::string& text);

// Where an uploaded file goes, by the name the form gave it, and the rules
// for the names an upload carries.
#pragma once
#include <cstdint>
#include <string>

constexpr uint64_t logo_file_limit = 1536000;

// The name cut after its last backslash, then after its last slash.
std::string upload_short_name(const std::string& name);
// The target path of a (short) file name, or false when the name is refused
// or the file fails the logo limits (size, bitmap check, pixel count).
bool upload_target(const std::string& name, const uint8_t* bytes, uint64_t size, std::string& path);
// A logo name becomes a file name and reaches the converter's command line:
// letters, digits, '.', '_' and '-', at most 64 characters.
bool valid_logo_name(const std::string& name);

#include "core/buffer.h"

// Where a complete upload goes: the background writer, unless a test
// installed another receiver (null restores the writer).
using upload_receiver = void (*)(const std::string& item, const std::string& path, const tuft::shared_buffer& bytes);
void set_upload_receiver(upload_receiver receiver);
void hand_over_upload(const std::string& item, const std::string& path, const tuft::shared_buffer& bytes);

// Streams no one here wrote, made at test time by the ffmpeg tool with
// libx264 (once per run, in a temporary directory), and their comparison
// with FFmpeg's trace_headers output.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

// The Annex B file of a named stream (see h264_streams.cpp for the list);
// empty when the ffmpeg tool could not make it.
std::string h264_stream_path(const std::string& name);
std::vector<uint8_t> read_bytes(const std::string& path);
// Offsets of every 00 00 01 of the bytes.
std::vector<size_t> start_code_offsets(const std::vector<uint8_t>& bytes);
// The bytes with an empty NAL unit (an extra 00 00 01, so two start codes
// side by side) in front of the unit after start code number `unit`.
std::vector<uint8_t> with_empty_unit(const std::vector<uint8_t>& bytes, size_t unit);
// tests/fixtures/h264bs/, found from __FILE__ (made absolute from the build
// directory, where the compiler saw a relative path).
std::string h264_fixture_dir();
// A file in the streams' temporary directory.
std::string h264_stream_temp(const std::string& name);

struct trace_item {
    long position;  // bits from the first bit of the NAL header, over the RBSP
    std::string name;
    int64_t value;
    std::string bits;  // the trace's bit string ("" for our items)
};

struct unit_items {
    int nal_unit_type = -1;
    std::vector<trace_item> items;
};

// The units trace_headers prints after the first packet starts.
std::vector<unit_items> trace_units(const std::string& path);
// Our dump of every unit of the file, read back into items (dump lines of
// NAL unit types outside `types` are left out).
std::vector<unit_items> dump_units(const std::string& path, const std::set<int>& types);
// SEI units against the trace: for every message its payload type and size
// and the positions of both, and the payload bytes the trace's bit strings
// cover. `messages` counts the messages compared.
std::string compare_sei_with_trace(const std::string& stream, int* messages = nullptr);
// Compares the two in order for the units of `types`: "" when equal, else
// what differs first. `allowed_missing` names trace items the dump may lack.
std::string compare_with_trace(const std::string& stream, const std::set<int>& types,
                               const std::set<std::string>& allowed_missing = {});

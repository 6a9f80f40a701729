// Record of what the stream outputs hand to the HTTP and RTSP push entry
// points while those services stand in as recorders: every call with its
// stream, bytes and kind, readable (and clearable) by tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct push_record {
    std::string entry;  // "web_push_ts", "rtsp_send_packet", ...
    int stream = 0;
    int kind = 0;       // FLV/fMP4 kind, RTSP track; 0 otherwise
    int64_t value = 0;  // HLS segment: duration (word 4); else 0
    int64_t sequence = 0;  // HLS segment: sequence number (pts)
    std::vector<uint8_t> bytes;
};

void push_record_add(const char* entry, int stream, int kind, const uint8_t* bytes, int length,
                     int64_t value = 0, int64_t sequence = 0);
// Copy of every record so far, oldest first.
std::vector<push_record> push_records();
// Records of one entry point and stream, oldest first.
std::vector<push_record> push_records(const std::string& entry, int stream);
void push_records_clear();
// Off by default in the program (nothing kept); tests switch it on.
void push_recording_enable(bool on);
bool push_recording_enabled();
